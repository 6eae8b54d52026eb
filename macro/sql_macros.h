#pragma once
// The SQL macros: sql runs one statement through the ODBC request thread and
// lays its rows out with a row text (and before and after texts) in a query
// scope that defines the column macros; sql-insert builds an INSERT from
// form fields; sql-quote quotes a literal; sql-flushconnection drops pooled
// connections.

#include <cstdint>

class CMacroContext;
struct ODBCQuery;
struct ODBCLease;

// Initial column buffers are at least this wide and at most kSQLColumnCap,
// whatever precision the driver reports; a longer value grows its buffer.
inline constexpr std::uint64_t kSQLMinColumnWidth = 256;
inline constexpr std::uint64_t kSQLColumnCap = 65536;
inline constexpr std::uint64_t kSQLNoTotalGrowth = 32768;

// How one try of a statement ended: Retry when it failed on a lost
// connection before it could reach the database, to be tried once more on
// another connection.
enum class SQLAttempt { Done, Retry };
// Runs one statement on the calling thread (SQLQuery decides which) on the
// connection lent, or raises why there is none. The connection stays the
// lease's: its hold gives it back (one lost on the way has left the pool).
// Retry only with mayRetry.
SQLAttempt ExecuteSQLQuery(const ODBCQuery& query, ODBCLease& lease, bool mayRetry);

// Starts the ODBC thread; registers sql, 'sql, sql-insert, sql-quote and
// sql-flushconnection when it started (else logs and registers nothing).
void RegisterSQLMacros(CMacroContext& global);
