// A connect and a close of the ODBC module, as the service: a data source's
// definition is read here, once per connect, and the driver is given that
// reading whole in its connect string. And what a statement needs of its
// driver, asked once as it starts (ODBCStatementDriver).
//
// Owns: each source's turn to connect, taken only where its driver needs it
// (a SQLite source, whose lock wait is set here at the connect, and cut
// here for a statement short of time), the one lock under which every
// SQLite connection is made and closed, and what is known of each driver
// library (whether it is built on SQLite). May call: the ODBC settings
// library and the driver, the settings (time-outs, a page's deadline), and
// the watchdog, to learn whether a cancel still holds a connection or a
// statement.
//
// Lock order: a source's turn, then the SQLite list lock; the library
// lock alone. No pool lock is taken under either (the pool's caller takes
// the pool lock briefly within a turn, never a turn within the pool lock).

#include "macro/odbc_pool.h"

#include "macro/odbc_watch.h"
#include "macro/registry_values.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/profile.h"

#include <odbcinst.h>

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

bool Succeeded(SQLRETURN rc)
{
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// Connects to one data source run one at a time where its driver needs
// it: the SQLite driver crashed inside SQLConnect while another connect of
// its source ran (under a load of async-sql pages, once in some fifteen
// starts). Other drivers connect in parallel, so that a cold burst on a
// database whose login is slow waits one login, not one per page.
struct ConnectTurn {
    std::timed_mutex lock;
};

ConnectTurn& TurnOf(const std::string& dsn)
{
    static std::mutex* guard = [] {
        CHeapSwitch shared;
        return new std::mutex;
    }();
    static auto* turns = [] {
        CHeapSwitch shared;
        return new std::map<std::string, std::unique_ptr<ConnectTurn>>;
    }();
    CHeapSwitch shared;
    std::lock_guard<std::mutex> hold(*guard);
    std::unique_ptr<ConnectTurn>& turn = (*turns)[LowerName(dsn)];
    if (!turn)
        turn = std::make_unique<ConnectTurn>();
    return *turn;
}

// The SQLite driver keeps every connection of the process in one list,
// which it changes without a lock of its own here both when a connection
// is made and when one is freed: a close beside a connect (of any source)
// broke the list into a cycle, in which every later connect spun. So each
// SQLite connect and close is made under this one lock, and nothing made
// under it waits for a file another process has locked (ConnectDriver).
std::mutex& SQLiteListLock()
{
    static std::mutex* lock = [] {
        CHeapSwitch shared;
        return new std::mutex;
    }();
    return *lock;
}

std::atomic<ODBCSQLiteListCall> g_listCall{nullptr};

// A connect or close that changes the SQLite driver's list (sqlite), held
// in the list's lock for its length.
class ListChange {
public:
    ListChange(bool sqlite, bool connect)
        : m_hold(SQLiteListLock(), std::defer_lock)
        , m_connect(connect)
    {
        if (!sqlite)
            return;
        m_hold.lock();
        if (ODBCSQLiteListCall call = g_listCall.load())
            call(m_connect, true);
    }
    ~ListChange()
    {
        if (ODBCSQLiteListCall call = g_listCall.load(); call && m_hold.owns_lock())
            call(m_connect, false);
    }
    ListChange(const ListChange&) = delete;
    ListChange& operator=(const ListChange&) = delete;

private:
    std::unique_lock<std::mutex> m_hold;
    bool m_connect;
};

// Whether a driver's name is SQLite's.
bool NamesSQLite(const char* driver)
{
    return LowerName(driver).find("sqlite") != std::string::npos;
}

// Whether a driver library is built on SQLite, told by what it links, not
// by its file name (a copy or a link has any name); remembered per file
// as it stands. The driver manager loads it for the connect anyway.
bool SQLiteLibrary(const std::string& library)
{
    struct Known {
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified{};
        bool sqlite = false;
    };
    static std::mutex* lock = [] {
        CHeapSwitch shared;
        return new std::mutex;
    }();
    static auto* known = [] {
        CHeapSwitch shared;
        return new std::map<std::string, Known>;
    }();
    struct stat file {};
    if (::stat(library.c_str(), &file) != 0)
        return NamesSQLite(library.c_str());
    {
        CHeapSwitch shared;
        std::lock_guard<std::mutex> hold(*lock);
        auto found = known->find(library);
        if (found != known->end() && found->second.device == file.st_dev && found->second.inode == file.st_ino &&
            found->second.modified.tv_sec == file.st_mtim.tv_sec && found->second.modified.tv_nsec == file.st_mtim.tv_nsec)
            return found->second.sqlite;
    }
    bool sqlite = NamesSQLite(library.c_str());
    if (void* loaded = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE)) {
        sqlite = sqlite || ::dlsym(loaded, "sqlite3_libversion") != nullptr;
        ::dlclose(loaded);
    }
    CHeapSwitch shared;
    std::lock_guard<std::mutex> hold(*lock);
    (*known)[library] = Known{file.st_dev, file.st_ino, file.st_mtim, sqlite};
    return sqlite;
}

// A data source's definition as one reading of the ODBC settings gives it:
// its driver (a name in odbcinst.ini, or a library), none for a source not
// defined, whether that is SQLite's, which must connect under the lock
// above while one to a host that does not answer must not hold it, and its
// other settings, in the file's order.
struct SourceDefinition {
    std::string driver;
    bool sqlite = false;
    std::vector<std::pair<std::string, std::string>> settings;
};

constexpr std::size_t kEntryBytes = 4096;

std::string Entry(const char* section, const char* key, const char* file)
{
    std::vector<char> value(kEntryBytes);
    const int length = SQLGetPrivateProfileString(section, key, "", value.data(), static_cast<int>(value.size()), file);
    return length > 0 ? std::string(value.data(), ::strnlen(value.data(), value.size())) : std::string();
}

// The files the ODBC settings library finds data sources in, in the order
// it looks: the user's ($ODBCINI, else ~/.odbc.ini), then the system's
// ($ODBCSYSINI/odbc.ini, else /etc/odbc.ini).
std::vector<std::string> DefinitionFiles()
{
    std::vector<std::string> files;
    if (const char* named = std::getenv("ODBCINI"); named && *named) {
        files.emplace_back(named);
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        files.push_back(std::string(home) + "/.odbc.ini");
    } else if (const passwd* self = ::getpwuid(::geteuid()); self && self->pw_dir) {
        files.push_back(std::string(self->pw_dir) + "/.odbc.ini");
    }
    const char* system = std::getenv("ODBCSYSINI");
    files.push_back(std::string(system && *system ? system : "/etc") + "/odbc.ini");
    return files;
}

// The file the driver manager finds drivers' libraries in by their names.
std::string DriversFile()
{
    const char* system = std::getenv("ODBCSYSINI");
    const char* name = std::getenv("ODBCINSTINI");
    return std::string(system && *system ? system : "/etc") + "/" + (name && *name ? name : "odbcinst.ini");
}

std::string UntrustedFileError(const std::string& file)
{
    return "(HY000) " + file + " may be written by others than root and the service's account: it is not used";
}

// The definition as it stands, from one reading of the file that holds it:
// the settings library reads the file again at each look-up, and an edit
// between look-ups paired one version's driver with another's settings.
// Empty driver, with error said, when there is none.
SourceDefinition ReadDefinition(const std::string& dsn, std::string& error)
{
    SourceDefinition definition;
    for (const std::string& file : DefinitionFiles()) {
        platform::Profile profile;
        if (!profile.Load(file) || !profile.HasSection(dsn))
            continue;
        // The driver it names is loaded into the server: a file another user
        // may write would run that user's code as the service.
        if (!platform::OnlyRootOrAccountMayWrite(file, ::geteuid())) {
            error = UntrustedFileError(file);
            return definition;
        }
        for (auto& [key, value] : profile.Entries(dsn)) {
            if (key.starts_with('#'))
                continue; // a comment, to the settings library
            if (LowerName(key) == "driver")
                definition.driver = std::move(value);
            else
                definition.settings.emplace_back(std::move(key), std::move(value));
        }
        break;
    }
    if (definition.driver.empty()) {
        error = "(IM002) Data source name not found: " + dsn + " is not defined in the ODBC settings";
        return definition;
    }
    if (std::strchr(definition.driver.c_str(), '/') != nullptr) {
        definition.sqlite = SQLiteLibrary(definition.driver);
        return definition;
    }
    if (const std::string drivers = DriversFile();
        ::access(drivers.c_str(), F_OK) == 0 && !platform::OnlyRootOrAccountMayWrite(drivers, ::geteuid())) {
        error = UntrustedFileError(drivers);
        definition.driver.clear();
        return definition;
    }
    if (const std::string library = Entry(definition.driver.c_str(), "Driver", "ODBCINST.INI"); !library.empty())
        definition.sqlite = SQLiteLibrary(library);
    else
        definition.sqlite = NamesSQLite(definition.driver.c_str());
    return definition;
}

// A setting of the definition, "" when it has none.
std::string Setting(const SourceDefinition& definition, std::string_view name)
{
    for (const auto& [key, value] : definition.settings)
        if (LowerName(key) == name)
            return value;
    return std::string();
}

// A value of a connection string, braced when it holds what would end it.
std::string ConnectValue(const std::string& value)
{
    if (value.find_first_of(";{}=") == std::string::npos && (value.empty() || (value.front() != ' ' && value.back() != ' ')))
        return value;
    std::string braced = "{";
    for (char c : value) {
        braced += c;
        if (c == '}')
            braced += '}';
    }
    return braced + "}";
}

// How long a SQLite connect waits for a lock another process holds on the
// file (the driver reads the file as it connects): enough to ride over a
// commit of another connection, too little for the list's lock, held
// meanwhile, to keep other sources waiting.
constexpr std::uint32_t kSQLiteConnectLockWaitMs = 20;

// How long a SQLite connection's statements wait for a lock another process
// holds: as the query time-out says (SQLiteQueryLockWaitMs); with no
// time-out, the data source's own wait (the driver's default 100 s).
std::uint64_t SQLiteLockWaitMs(const SourceDefinition& definition)
{
    if (const std::uint64_t wait = SQLiteQueryLockWaitMs())
        return wait;
    const long long milliseconds = std::atoll(Setting(definition, "timeout").c_str());
    return milliseconds > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(milliseconds), INT_MAX) : 100000;
}

SQLCHAR* Text(const std::string& text)
{
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// SQLite waits for a lock in a sleep of its own that no cancel reaches; the
// wait the driver gives it is taken only at the connect, so it is set here
// afterwards, as SQLite's own.
SQLRETURN SetSQLiteLockWait(SQLHDBC hdbc, std::uint64_t milliseconds)
{
    SQLHSTMT statement = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &statement);
    if (!Succeeded(rc))
        return rc;
    rc = SQLExecDirect(statement, Text("PRAGMA busy_timeout = " + std::to_string(milliseconds)), SQL_NTS);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return rc;
}

// The connect string of one reading: the driver named, every setting of
// the definition, and what this connect sets itself in their place (the
// page's user and password, SQLite's waits). No DSN: a driver given one
// reads the file again for what it misses, which may be another version by
// then, and SQLite's driver takes a name it cannot parse for no file at all.
// SQLite's driver reads a value up to the next ';' and takes no braces, so
// its values go as they are, and one it cannot be given is refused (empty
// answer, error said).
std::string ConnectString(const ODBCSource& source, const SourceDefinition& definition,
                          const std::vector<std::pair<std::string, std::string>>& own, std::string& error)
{
    std::string attributes = "DRIVER=" + ConnectValue(definition.driver);
    auto add = [&](const std::string& key, const std::string& value) {
        if (!definition.sqlite) {
            attributes += ";" + key + "=" + ConnectValue(value);
            return true;
        }
        if (value.find(';') != std::string::npos || value.starts_with('{')) {
            error = "(HY000) The " + key + " of data source " + source.dsn +
                    " holds a ';' or begins with '{', which the SQLite driver cannot be given";
            return false;
        }
        attributes += ";" + key + "=" + value;
        return true;
    };
    for (const auto& [key, value] : definition.settings) {
        const std::string lower = LowerName(key);
        if (lower == "dsn" || lower == "filedsn" || lower == "savefile" || lower == "description" ||
            (!source.user.empty() && (lower == "uid" || lower == "username" || lower == "user")) ||
            (!source.password.empty() && (lower == "pwd" || lower == "password")) ||
            std::any_of(own.begin(), own.end(), [&](const auto& mine) { return LowerName(mine.first) == lower; }))
            continue;
        if (!add(key, value))
            return std::string();
    }
    for (const auto& [key, value] : own)
        if (!add(key, value))
            return std::string();
    return attributes;
}

// The login time-out must be in place before the connect it limits. It is
// the settable one, not minutes: a database host that accepts and never
// answers would hold the caller for as long.
SQLRETURN ConnectDriver(SQLHDBC hdbc, const ODBCSource& source, const SourceDefinition& definition, std::string& error)
{
    const SQLULEN seconds = ODBCLoginTimeoutSeconds();
    SQLSetConnectAttr(hdbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
    SQLSetConnectAttr(hdbc, SQL_ATTR_QUIET_MODE, nullptr, 0);
    std::vector<std::pair<std::string, std::string>> own;
    if (!source.user.empty())
        own.emplace_back("UID", source.user);
    if (!source.password.empty())
        own.emplace_back("PWD", source.password);
    SQLSMALLINT length = 0;
    if (!definition.sqlite) {
        return SQLDriverConnect(hdbc, nullptr, Text(ConnectString(source, definition, own, error)), SQL_NTS, nullptr,
                                0, &length, SQL_DRIVER_NOPROMPT);
    }
    // SQLite's driver opens an empty database of no file when none is
    // named, and its writes answer done and are lost.
    if (Setting(definition, "database").empty()) {
        error = "(IM007) Data source " + source.dsn + " names no database file";
        return SQL_ERROR;
    }
    // Made under the list's lock, the connect must not wait for a locked
    // file: that would hold every SQLite connect and close of the process.
    // Its rows are all made in the execute, where a cancel is safe, not
    // stepped at each fetch, where it is not (a DSN may ask for the
    // latter); with no time-out nothing cancels, and the DSN has its way.
    own.emplace_back("Timeout", std::to_string(kSQLiteConnectLockWaitMs));
    if (ODBCQueryTimeoutSeconds() != 0)
        own.emplace_back("StepAPI", "0");
    const std::string attributes = ConnectString(source, definition, own, error);
    if (attributes.empty())
        return SQL_ERROR;
    SQLRETURN rc = SQL_ERROR;
    {
        const ListChange listed(true, true);
        rc = SQLDriverConnect(hdbc, nullptr, Text(attributes), SQL_NTS, nullptr, 0, &length, SQL_DRIVER_NOPROMPT);
    }
    if (Succeeded(rc) && !Succeeded(SetSQLiteLockWait(hdbc, SQLiteLockWaitMs(definition))))
        rc = SQL_ERROR;
    return rc;
}

} // namespace

// The definition is read and the connect made as the service, whichever
// page's thread asks: the definitions, the files and the credentials are
// the server's (a page's user may not even read odbc.ini as the settings
// library wants it), and a connection made as one page's user would be
// lent to every page.
bool ConnectInTurn(SQLHDBC hdbc, const ODBCSource& source, std::uint64_t deadline,
                   const std::function<bool()>& mayConnect, const std::function<void(SQLRETURN)>& made, SQLRETURN& rc,
                   std::string& error)
{
    rc = SQL_ERROR;
    const platform::IdentityScope service(nullptr);
    if (service.Result() != 0) {
        error = "the connect could not run as the service";
        return true;
    }
    const SourceDefinition definition = ReadDefinition(source.dsn, error);
    std::unique_lock<std::timed_mutex> hold;
    if (definition.sqlite) {
        hold = std::unique_lock<std::timed_mutex>(TurnOf(source.dsn).lock, std::defer_lock);
        const std::uint64_t now = platform::MonotonicMs();
        const auto wait = std::chrono::milliseconds(deadline > now ? std::min<std::uint64_t>(deadline - now, 86400000) : 0);
        if (!hold.try_lock_for(wait))
            return false;
    }
    if (mayConnect && !mayConnect())
        return true;
    if (!definition.driver.empty()) {
        const std::vector<platform::SocketMark> before =
            definition.sqlite ? std::vector<platform::SocketMark>() : platform::OpenStreamSockets();
        rc = ConnectDriver(hdbc, source, definition, error);
        // SQLite's driver has no server: what other threads opened
        // meanwhile is none of its own.
        const bool served = Succeeded(rc) && !definition.sqlite && SQLiteDriver(hdbc) != true;
        NoteODBCWire(hdbc, served ? platform::NewSockets(before, platform::OpenStreamSockets())
                                  : std::vector<platform::SocketMark>());
    }
    if (made)
        made(rc);
    return true;
}

SQLRETURN FreeODBCHandle(SQLHDBC hdbc)
{
    ForgetODBCWire(hdbc);
    if (hdbc == SQL_NULL_HDBC || CancelHoldsConnection(hdbc))
        return SQL_SUCCESS;
    const platform::IdentityScope service(nullptr); // failed, it is closed as the caller
    const ListChange listed(SQLiteDriver(hdbc) == true, false);
    SQLDisconnect(hdbc);
    return SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
}

// Half the query time-out, as a statement may wait twice (to read, then to
// write), so that a locked file fails its pages by their time-out.
std::uint64_t SQLiteQueryLockWaitMs()
{
    return std::min<std::uint64_t>(std::uint64_t{ODBCQueryTimeoutSeconds()} * 1000 / 2, INT_MAX);
}

// How far below its connection's wait for a lock a statement's share of
// what is left may be before its own wait is cut to it.
constexpr std::uint64_t kLockWaitCutSlackMs = 100;

// A SQLite statement with less left of its page's deadline than its
// connection's lock wait (half the query time-out) waits half of what is
// left (it may wait twice) instead.
ODBCStatementDriver::ODBCStatementDriver(SQLHDBC hdbc, const SQLHSTMT& statement)
    : m_statement(statement)
    , m_sqlite(SQLiteDriver(hdbc) == true)
{
    const std::uint64_t usual = SQLiteQueryLockWaitMs();
    const std::uint64_t limit = ODBCCallTimeLimit();
    if (!m_sqlite || usual == 0 || limit == platform::kNoDeadline)
        return;
    const std::uint64_t now = platform::MonotonicMs();
    const std::uint64_t share = limit > now ? (limit - now) / 2 : 0;
    if (share + kLockWaitCutSlackMs >= usual)
        return;
    if (Succeeded(SetSQLiteLockWait(hdbc, std::max<std::uint64_t>(share, 1)))) {
        m_cut = hdbc;
        m_usual = usual;
    }
}

// But not on a connection a cancel given up still runs on.
void ODBCStatementDriver::PutBackLockWait()
{
    if (!ODBCStatementGivenUp(m_statement))
        SetSQLiteLockWait(m_cut, m_usual);
}

void SetODBCSQLiteListCallForTesting(ODBCSQLiteListCall call)
{
    g_listCall.store(call);
}

std::optional<bool> SQLiteDriver(SQLHDBC hdbc)
{
    SQLCHAR name[256] = {};
    SQLSMALLINT length = 0;
    if (!Succeeded(SQLGetInfo(hdbc, SQL_DRIVER_NAME, name, sizeof name, &length)))
        return std::nullopt;
    return NamesSQLite(reinterpret_cast<char*>(name));
}

// The ODBC settings library, through which drivers and this file read a
// source's settings, answers from a copy of what it read before and drops a
// stale entry only as later reads pass it, so an edited data source was
// connected as it had been long after. Only a write drops the whole copy:
// one that changes nothing, to /dev/null. (The driver manager keeps a copy
// of its own, which is why the connect names the driver.)
void ForgetODBCSettings()
{
    SQLWritePrivateProfileString("velmora", nullptr, nullptr, "/dev/null");
}
