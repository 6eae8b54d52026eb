/*
 * Implements registry keys over an SQLite database, where a local key is an id plus the generation
 * number it was opened under. Every local call takes the database's recursive mutex and enters a
 * read or write transaction through Operation. It then checks the handle with CheckKey, runs its
 * prepared statements, and ends through Operation::Finish. A key with a far side hands each call
 * to RemoteKeyOps before any local work. RegistryTransaction and RegistrySnapshot hold one
 * transaction across many calls, and a thread-local count of far transactions turns the ones built
 * without a key into no-ops while a far one is open.
 */
#include "platform/registry.h"
#include "platform/remote_key_ops.h"

#include "platform/ascii.h"
#include "platform/registry_database.h"

#include <cstring>
#include <limits>

namespace platform {

namespace {

RegistryDatabase& Db()
{
    return RegistryDatabase::Instance();
}

// A parent chain longer than this can only come from a damaged database;
// it bounds the walk up from a key to its root.
constexpr int kMaxParentWalk = 1 << 20;

// One key operation: the process lock, and a transaction of its own unless
// it joins the one open on this thread. Every path ends in Finish.
class Operation {
public:
    // A failed Enter leaves m_entered false, so neither the destructor nor Finish calls Leave for
    // it.
    explicit Operation(RegistryDatabase::Access access) : m_lock(Db().Mutex())
    {
        m_status = Db().Enter(access, &m_outermost);
        m_entered = m_status == kErrorSuccess;
    }
    // Reached with m_entered still set only when Finish never ran. An outermost operation then
    // leaves as Finish does on a failed result, and a joined one leaves as Finish does on any
    // result.
    ~Operation()
    {
        if (m_entered)
            Db().Leave(m_outermost, !m_outermost);
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    int Status() const { return m_status; }

    // A database failure inside a larger transaction dooms it: SQLite may
    // have rolled part or all of it back already.
    int Finish(int result)
    {
        if (!m_entered)
            return result;
        // Finish runs its work at most once: clearing m_entered keeps the destructor from leaving
        // a second time.
        m_entered = false;
        if (result == kErrorRegistryIoFailed)
            Db().Doom(result);
        // A joined operation leaves without deciding the outcome and returns its own result. Only
        // the outermost passes success to Leave, and when its body succeeded it returns what Leave
        // reports, so a failing end still surfaces.
        if (!m_outermost) {
            Db().Leave(false, true);
            return result;
        }
        int end = Db().Leave(true, result == kErrorSuccess);
        return result == kErrorSuccess ? end : result;
    }

private:
    std::unique_lock<std::recursive_mutex> m_lock;
    int m_status = kErrorSuccess;
    bool m_outermost = false;
    bool m_entered = false;
};

bool HasNul(std::string_view name)
{
    return name.find('\0') != std::string_view::npos;
}

// The three root ids are the only keys valid with generation 0, and DeleteResolved refuses to
// delete any of them.
bool IsRootId(std::int64_t id)
{
    return id == kLocalMachineId || id == kCurrentUserId || id == kUsersId;
}

std::string_view ColumnText(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = sqlite3_column_text(statement, column);
    // A NULL column gives a null pointer, so the empty literal stands in for it. The length comes
    // from sqlite3_column_bytes, called after the text so that it counts the text's bytes.
    return {reinterpret_cast<const char*>(text ? text : reinterpret_cast<const unsigned char*>("")),
            static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

// The handle is open, of this connection, and its key still exists.
int CheckKey(std::int64_t id, std::uint64_t generation)
{
    // Id 0 is a closed or moved-from key.
    if (id == 0)
        return kErrorInvalidHandle;
    // Generation 0 is what the static root keys carry. It is accepted only for the root ids, so no
    // other key can skip the checks below.
    if (generation == 0)
        return IsRootId(id) ? kErrorSuccess : kErrorInvalidHandle;
    // A key opened under an earlier generation is refused without a query, even if a key with the
    // same id exists now.
    if (generation != Db().Generation())
        return kErrorInvalidHandle;
    sqlite3_stmt* statement = Db().Statement(RegistrySql::KeyExists);
    if (!statement)
        return kErrorRegistryIoFailed;
    sqlite3_bind_int64(statement, 1, id);
    int rc = Db().Step(statement);
    if (rc == SQLITE_ROW)
        return kErrorSuccess;
    // The id was valid when opened but its row is gone, so the key was deleted after this handle
    // was made.
    if (rc == SQLITE_DONE)
        return kErrorKeyDeleted;
    return Db().Fail("cannot look up a key");
}

// The child of parent called name: its id, 0 when there is none, -1 on failure.
std::int64_t FindChild(std::int64_t parent, std::string_view name)
{
    // One return carries three outcomes: a positive id when found, 0 when absent, and -1 once the
    // failure has been reported through Fail.
    sqlite3_stmt* statement = Db().Statement(RegistrySql::FindChild);
    if (!statement)
        return -1;
    sqlite3_bind_int64(statement, 1, parent);
    BindRegistryText(statement, 2, name);
    int rc = Db().Step(statement);
    if (rc == SQLITE_ROW)
        return sqlite3_column_int64(statement, 0);
    if (rc == SQLITE_DONE)
        return 0;
    Db().Fail("cannot look up a subkey");
    return -1;
}

// Walks path down from id; the key's id in *found.
int ResolvePath(std::int64_t id, std::string_view path, std::int64_t* found)
{
    // SplitKeyPath drops empty pieces, so an empty path resolves to id itself. "A\B" walks from id
    // to A's id and then to B's; the first missing name answers not-found.
    std::vector<std::string_view> names;
    if (!SplitKeyPath(path, names))
        return kErrorInvalidParameter;
    for (std::string_view name : names) {
        id = FindChild(id, name);
        if (id < 0)
            return kErrorRegistryIoFailed;
        if (id == 0)
            return kErrorFileNotFound;
    }
    *found = id;
    return kErrorSuccess;
}

int RunCountQuery(RegistrySql which, std::int64_t id, std::uint32_t* count)
{
    sqlite3_stmt* statement = Db().Statement(which);
    if (!statement)
        return kErrorRegistryIoFailed;
    sqlite3_bind_int64(statement, 1, id);
    if (Db().Step(statement) != SQLITE_ROW)
        return Db().Fail("cannot count");
    // A null count still runs the query, so a database failure is reported either way; the 64-bit
    // count is narrowed to 32 bits.
    if (count)
        *count = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 0));
    return kErrorSuccess;
}

int RunDelete(RegistrySql which, std::int64_t id, std::string_view name = {}, bool withName = false,
              int* changes = nullptr)
{
    sqlite3_stmt* statement = Db().Statement(which);
    if (!statement)
        return kErrorRegistryIoFailed;
    sqlite3_bind_int64(statement, 1, id);
    // withName says whether the statement takes a name as its second parameter.
    if (withName)
        BindRegistryText(statement, 2, name);
    if (Db().Step(statement) != SQLITE_DONE)
        return Db().Fail("cannot delete");
    // Read right after Step, with the lock still held, so the row count belongs to this delete.
    if (changes)
        *changes = sqlite3_changes(sqlite3_db_handle(statement));
    return kErrorSuccess;
}

// The size-first protocol shared by QueryValue and EnumValue.
int DeliverValue(sqlite3_stmt* statement, int typeColumn, std::uint32_t* type, void* data, std::size_t* size)
{
    // The type is written in every case. The blob is read from the column right after the type.
    if (type)
        *type = static_cast<std::uint32_t>(sqlite3_column_int64(statement, typeColumn));
    const void* bytes = sqlite3_column_blob(statement, typeColumn + 1);
    std::size_t length = static_cast<std::size_t>(sqlite3_column_bytes(statement, typeColumn + 1));
    // With no buffer, only the length is reported, and size may be null as well.
    if (!data) {
        if (size)
            *size = length;
        return kErrorSuccess;
    }
    // A buffer too small gets nothing copied: for a 12-byte value with *size 8, the answer is
    // more-data with *size set to 12.
    if (*size < length) {
        *size = length;
        return kErrorMoreData;
    }
    if (length)
        std::memcpy(data, bytes, length);
    *size = length;
    return kErrorSuccess;
}

void TakeValue(sqlite3_stmt* statement, int typeColumn, RegistryValue& value)
{
    value.type = static_cast<std::uint32_t>(sqlite3_column_int64(statement, typeColumn));
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, typeColumn + 1));
    std::size_t length = static_cast<std::size_t>(sqlite3_column_bytes(statement, typeColumn + 1));
    // A zero-length blob may come back as a null pointer. The range is then empty, so nothing is
    // read from it.
    value.data.assign(bytes, bytes + (bytes ? length : 0));
}

// Runs body under an Operation once the handle has been checked; body's
// result, or the first failure, is what the operation finishes with.
template <typename Body>
int RunOnKey(RegistryDatabase::Access access, std::int64_t id, std::uint64_t generation, Body body)
{
    // A failed Enter returns at once. A failed handle check skips body but still goes through
    // Finish, so the transaction is ended the same way as after body.
    Operation operation(access);
    if (operation.Status() != kErrorSuccess)
        return operation.Status();
    int status = CheckKey(id, generation);
    if (status == kErrorSuccess)
        status = body();
    return operation.Finish(status);
}

// Overloads on the second argument's type let ReadKeyRow bind either a name or an index as
// parameter 2.
void BindSecond(sqlite3_stmt* statement, std::string_view name)
{
    BindRegistryText(statement, 2, name);
}

void BindSecond(sqlite3_stmt* statement, std::uint32_t index)
{
    sqlite3_bind_int64(statement, 2, index);
}

// Reads the one row of which for key id and a name or an index under a read
// operation: onRow takes it and gives the result; no row answers missing.
template <typename Second, typename OnRow>
int ReadKeyRow(std::int64_t id, std::uint64_t generation, RegistrySql which, Second second, int missing,
               std::string_view failure, OnRow onRow)
{
    return RunOnKey(RegistryDatabase::Access::Read, id, generation, [&] {
        sqlite3_stmt* statement = Db().Statement(which);
        if (!statement)
            return kErrorRegistryIoFailed;
        sqlite3_bind_int64(statement, 1, id);
        BindSecond(statement, second);
        int rc = Db().Step(statement);
        // The missing answer differs by caller: not-found for QueryValue, no-more-items for the
        // enumerations, and success for QueryWriteMark.
        int status = missing;
        if (rc == SQLITE_ROW)
            status = onRow(statement);
        else if (rc != SQLITE_DONE)
            status = Db().Fail(failure);
        // The statement is reset before returning so that the next call finds it ready. onRow must
        // therefore copy out of the row what it keeps, as the callers do by assigning to strings
        // and vectors.
        sqlite3_reset(statement);
        return status;
    });
}

int DeleteResolved(std::int64_t id, std::string_view path, bool tree)
{
    std::int64_t target = 0;
    // An empty path resolves to id itself, so it deletes the handle's own key when that key is not
    // a root.
    if (int result = ResolvePath(id, path, &target); result != kErrorSuccess)
        return result;
    // Root keys are never deleted, whichever path leads to them.
    if (IsRootId(target))
        return kErrorAccessDenied;
    // The deleted key's parent and every key above it were written.
    std::int64_t parent = 0;
    {
        // The parent is read while the key's row still exists, because the stamp below is made on
        // it after the delete.
        sqlite3_stmt* statement = Db().Statement(RegistrySql::KeyInfo);
        if (!statement)
            return kErrorRegistryIoFailed;
        sqlite3_bind_int64(statement, 1, target);
        if (Db().Step(statement) != SQLITE_ROW)
            return Db().Fail("cannot look up a key");
        parent = sqlite3_column_int64(statement, 0);
        sqlite3_reset(statement);
    }
    // A tree delete checks for no children. Any failing statement returns before the stamp, and
    // Finish then hands the failure to Leave.
    if (tree) {
        if (int result = RunDelete(RegistrySql::DeleteTreeValues, target); result != kErrorSuccess)
            return result;
        if (int result = RunDelete(RegistrySql::DeleteTreeMarks, target); result != kErrorSuccess)
            return result;
        if (int result = RunDelete(RegistrySql::DeleteTreeKeys, target); result != kErrorSuccess)
            return result;
        return Db().StampWrite(parent);
    }
    // Without tree, a key with any child is refused before any row is removed.
    sqlite3_stmt* statement = Db().Statement(RegistrySql::HasChildren);
    if (!statement)
        return kErrorRegistryIoFailed;
    sqlite3_bind_int64(statement, 1, target);
    int rc = Db().Step(statement);
    if (rc == SQLITE_ROW)
        return kErrorKeyHasChildren;
    if (rc != SQLITE_DONE)
        return Db().Fail("cannot look up subkeys");
    if (int result = RunDelete(RegistrySql::DeleteKeyValues, target); result != kErrorSuccess)
        return result;
    if (int result = RunDelete(RegistrySql::DeleteTreeMarks, target); result != kErrorSuccess)
        return result;
    if (int result = RunDelete(RegistrySql::DeleteKeyRow, target); result != kErrorSuccess)
        return result;
    return Db().StampWrite(parent);
}

} // namespace

bool SplitKeyPath(std::string_view path, std::vector<std::string_view>& names)
{
    names.clear();
    std::size_t start = 0;
    // Pieces are split on backslashes and empty ones are dropped, so "A\\B\" gives "A" and "B".
    // The views point into path, which must outlive names.
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view name = path.substr(start, end - start);
        // A NUL in any piece fails the whole path and leaves names partly filled.
        if (HasNul(name))
            return false;
        if (!name.empty())
            names.push_back(name);
        start = end + 1;
    }
    return true;
}

RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : m_id(other.m_id), m_generation(other.m_generation), m_remote(other.m_remote)
{
    // The moved-from key is left closed, so a later Close on it hands nothing to the far side.
    other.m_id = 0;
    other.m_generation = 0;
    other.m_remote = nullptr;
}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept
{
    if (this != &other) {
        // The key held before is closed first, so a far handle it held is released rather than
        // dropped.
        Close();
        m_id = other.m_id;
        m_generation = other.m_generation;
        m_remote = other.m_remote;
        other.m_id = 0;
        other.m_generation = 0;
        other.m_remote = nullptr;
    }
    return *this;
}

void RegistryKey::Close()
{
    if (m_remote)
        RemoteKeyOps::Close(*this);
    m_remote = nullptr;
    // The hive keeps no state for a handle: closing forgets the key id.
    m_id = 0;
    m_generation = 0;
}

const RegistryKey& RegistryKey::LocalMachine()
{
    // The static roots carry generation 0, so CheckKey accepts them whatever the database's
    // current generation.
    static const RegistryKey root(kLocalMachineId, 0);
    return root;
}

const RegistryKey& RegistryKey::CurrentUser()
{
    static const RegistryKey root(kCurrentUserId, 0);
    return root;
}

const RegistryKey& RegistryKey::Users()
{
    static const RegistryKey root(kUsersId, 0);
    return root;
}

int RegistryKey::Open(std::string_view path, RegistryKey& result) const
{
    if (m_remote)
        return RemoteKeyOps::Open(*this, path, result, nullptr, false);
    // These are copied before result.Close() because result may be this very key, and closing it
    // would zero the handle being read.
    std::int64_t id = m_id;
    std::uint64_t generation = m_generation;
    result.Close();
    std::int64_t found = 0;
    int status = RunOnKey(RegistryDatabase::Access::Read, id, generation,
                          [&] { return ResolvePath(id, path, &found); });
    if (status == kErrorSuccess)
        result = RegistryKey(found, Db().Generation());
    return status;
}

int RegistryKey::Create(std::string_view path, RegistryKey& result, RegistryDisposition* disposition) const
{
    if (m_remote)
        return RemoteKeyOps::Open(*this, path, result, disposition, true);
    std::int64_t id = m_id;
    std::uint64_t generation = m_generation;
    result.Close();
    std::vector<std::string_view> names;
    if (!SplitKeyPath(path, names))
        return kErrorInvalidParameter;
    // Once one key has been inserted, every later name is new under a key just made, so the lookup
    // is skipped. With A existing, "A\B\C" finds A, inserts B, then inserts C without a lookup.
    bool created = false;
    int status = RunOnKey(RegistryDatabase::Access::Write, id, generation, [&] {
        for (std::string_view name : names) {
            std::int64_t child = created ? 0 : FindChild(id, name);
            if (child < 0)
                return kErrorRegistryIoFailed;
            if (child > 0) {
                id = child;
                continue;
            }
            sqlite3_stmt* statement = Db().Statement(RegistrySql::InsertKey);
            if (!statement)
                return kErrorRegistryIoFailed;
            sqlite3_bind_int64(statement, 1, id);
            BindRegistryText(statement, 2, name);
            if (Db().Step(statement) != SQLITE_DONE)
                return Db().Fail("cannot create a key");
            id = sqlite3_last_insert_rowid(sqlite3_db_handle(statement));
            created = true;
        }
        // Only a create is stamped, on the deepest key; opening a path that already exists writes
        // nothing.
        return created ? Db().StampWrite(id) : kErrorSuccess;
    });
    if (status != kErrorSuccess)
        return status;
    result = RegistryKey(id, Db().Generation());
    if (disposition)
        *disposition = created ? RegistryDisposition::CreatedNewKey : RegistryDisposition::OpenedExistingKey;
    return kErrorSuccess;
}

int RegistryKey::SetValue(std::string_view name, std::uint32_t type, const void* data, std::size_t size) const
{
    if (m_remote)
        return RemoteKeyOps::SetValue(*this, name, type, data, size);
    // Null data is allowed only with size 0, which stores an empty blob.
    if (HasNul(name) || (!data && size))
        return kErrorInvalidParameter;
    return RunOnKey(RegistryDatabase::Access::Write, m_id, m_generation, [&] {
        sqlite3_stmt* statement = Db().Statement(RegistrySql::UpsertValue);
        if (!statement)
            return kErrorRegistryIoFailed;
        // A value longer than this connection's SQLite length limit is refused as invalid before
        // binding. A limit argument of -1 reads the limit without changing it.
        if (size > static_cast<std::size_t>(sqlite3_limit(sqlite3_db_handle(statement), SQLITE_LIMIT_LENGTH, -1)))
            return kErrorInvalidParameter;
        sqlite3_bind_int64(statement, 1, m_id);
        BindRegistryText(statement, 2, name);
        sqlite3_bind_int64(statement, 3, type);
        if (size)
            sqlite3_bind_blob64(statement, 4, data, size, SQLITE_STATIC);
        else
            sqlite3_bind_zeroblob(statement, 4, 0);
        int status = kErrorSuccess;
        if (Db().Step(statement) != SQLITE_DONE)
            status = Db().Fail("cannot write a value");
        // The blob is bound without a copy: drop it before the caller's buffer goes.
        sqlite3_clear_bindings(statement);
        return status == kErrorSuccess ? Db().StampWrite(m_id) : status;
    });
}

int RegistryKey::SetString(std::string_view name, std::string_view text, std::uint32_t type) const
{
    std::string bytes(text);
    // The stored bytes include the terminating NUL: "ab" is stored as 3 bytes.
    return SetValue(name, type, bytes.c_str(), bytes.size() + 1);
}

int RegistryKey::SetDword(std::string_view name, std::uint32_t value) const
{
    return SetValue(name, kRegDword, &value, sizeof value);
}

int RegistryKey::SetMultiString(std::string_view name, const std::vector<std::string>& items) const
{
    // Each item ends with a NUL and one more closes the list: {"a","bc"} becomes a\0bc\0\0, 6
    // bytes, and an empty list is a single NUL.
    std::string bytes;
    for (const std::string& item : items) {
        bytes += item;
        bytes += '\0';
    }
    bytes += '\0';
    return SetValue(name, kRegMultiSz, bytes.data(), bytes.size());
}

int RegistryKey::QueryValue(std::string_view name, std::uint32_t* type, void* data, std::size_t* size) const
{
    if (m_remote)
        return RemoteKeyOps::QueryValue(*this, name, type, data, size);
    // A buffer needs a size. With neither, only the type is read.
    if (HasNul(name) || (data && !size))
        return kErrorInvalidParameter;
    return ReadKeyRow(m_id, m_generation, RegistrySql::FindValue, name, kErrorFileNotFound, "cannot read a value",
                      [&](sqlite3_stmt* row) { return DeliverValue(row, 0, type, data, size); });
}

int RegistryKey::QueryValue(std::string_view name, RegistryValue& value) const
{
    if (m_remote)
        return RemoteKeyOps::QueryValue(*this, name, value);
    if (HasNul(name))
        return kErrorInvalidParameter;
    return ReadKeyRow(m_id, m_generation, RegistrySql::FindValue, name, kErrorFileNotFound, "cannot read a value",
                      [&](sqlite3_stmt* row) {
                          TakeValue(row, 0, value);
                          return kErrorSuccess;
                      });
}

int RegistryKey::QueryString(std::string_view name, std::string& text) const
{
    RegistryValue value;
    int status = QueryValue(name, value);
    if (status != kErrorSuccess)
        return status;
    const char* bytes = reinterpret_cast<const char*>(value.data.data());
    // The text ends at the first NUL or at the value's end, whichever comes first, so a value
    // stored without a terminator still reads whole. An empty value gives "" because its data
    // pointer may be null.
    text.assign(bytes, ::strnlen(bytes ? bytes : "", value.data.size()));
    return kErrorSuccess;
}

int RegistryKey::QueryDword(std::string_view name, std::uint32_t& value) const
{
    RegistryValue stored;
    int status = QueryValue(name, stored);
    if (status != kErrorSuccess)
        return status;
    // Any value not exactly 4 bytes long is refused, whatever its stored type; the type itself is
    // never checked.
    if (stored.data.size() != sizeof value)
        return kErrorUnsupportedType;
    std::memcpy(&value, stored.data.data(), sizeof value);
    return kErrorSuccess;
}

int RegistryKey::EnumValue(std::uint32_t index, std::string& name, std::uint32_t* type, void* data,
                           std::size_t* size) const
{
    if (m_remote)
        return RemoteKeyOps::EnumValue(*this, index, name, type, data, size);
    // An index past the last value answers no-more-items.
    if (data && !size)
        return kErrorInvalidParameter;
    return ReadKeyRow(m_id, m_generation, RegistrySql::ValueAt, index, kErrorNoMoreItems, "cannot enumerate values",
                      [&](sqlite3_stmt* row) {
                          // The name is set before the size check, so a more-data answer still
                          // reports which value it was.
                          name = ColumnText(row, 0);
                          return DeliverValue(row, 1, type, data, size);
                      });
}

int RegistryKey::EnumValue(std::uint32_t index, std::string& name, RegistryValue& value) const
{
    if (m_remote)
        return RemoteKeyOps::EnumValue(*this, index, name, value);
    return ReadKeyRow(m_id, m_generation, RegistrySql::ValueAt, index, kErrorNoMoreItems, "cannot enumerate values",
                      [&](sqlite3_stmt* row) {
                          name = ColumnText(row, 0);
                          TakeValue(row, 1, value);
                          return kErrorSuccess;
                      });
}

int RegistryKey::EnumKey(std::uint32_t index, std::string& name) const
{
    if (m_remote)
        return RemoteKeyOps::EnumKey(*this, index, name);
    return ReadKeyRow(m_id, m_generation, RegistrySql::ChildAt, index, kErrorNoMoreItems, "cannot enumerate subkeys",
                      [&](sqlite3_stmt* row) {
                          name = ColumnText(row, 0);
                          return kErrorSuccess;
                      });
}

int RegistryKey::QueryInfo(std::uint32_t* subkeys, std::uint32_t* values) const
{
    if (m_remote)
        return RemoteKeyOps::QueryInfo(*this, subkeys, values);
    return RunOnKey(RegistryDatabase::Access::Read, m_id, m_generation, [&] {
        // Children are counted first, and a failure there skips the value count. Either pointer
        // may be null.
        int status = RunCountQuery(RegistrySql::CountChildren, m_id, subkeys);
        return status == kErrorSuccess ? RunCountQuery(RegistrySql::CountValues, m_id, values) : status;
    });
}

int RegistryKey::QueryWriteMark(std::uint64_t& mark) const
{
    if (m_remote)
        return RemoteKeyOps::QueryWriteMark(*this, mark);
    // A key with no mark row reads as success, and this cleared 0 is the mark it reports.
    mark = 0;
    return ReadKeyRow(m_id, m_generation, RegistrySql::ReadMark, std::string_view(), kErrorSuccess,
                      "cannot read a write mark", [&](sqlite3_stmt* row) {
                          mark = static_cast<std::uint64_t>(sqlite3_column_int64(row, 0));
                          return kErrorSuccess;
                      });
}

int RegistryKey::QueryPath(std::string& path) const
{
    if (m_remote)
        return RemoteKeyOps::QueryPath(*this, path);
    return RunOnKey(RegistryDatabase::Access::Read, m_id, m_generation, [&] {
        std::vector<std::string> names;
        std::int64_t id = m_id;
        // Walks up through each key's row, taking its name and parent, until a NULL parent ends
        // the walk at a root. The step cap turns a cycle into a failure instead of an endless
        // loop.
        for (int steps = 0; id != 0; ++steps) {
            sqlite3_stmt* statement = Db().Statement(RegistrySql::KeyInfo);
            if (!statement)
                return kErrorRegistryIoFailed;
            sqlite3_bind_int64(statement, 1, id);
            if (steps >= kMaxParentWalk || Db().Step(statement) != SQLITE_ROW)
                return Db().Fail("a key's parent chain is broken");
            names.emplace_back(ColumnText(statement, 1));
            id = sqlite3_column_type(statement, 0) == SQLITE_NULL ? 0 : sqlite3_column_int64(statement, 0);
            sqlite3_reset(statement);
        }
        path.clear();
        // Names were gathered leaf first and are joined in reverse: leaf C under B under root R
        // gives R\B\C, the root's own name included.
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            if (!path.empty())
                path += '\\';
            path += *name;
        }
        return kErrorSuccess;
    });
}

int RegistryKey::DeleteValue(std::string_view name) const
{
    if (m_remote)
        return RemoteKeyOps::Delete(*this, 0, name);
    if (HasNul(name))
        return kErrorInvalidParameter;
    return RunOnKey(RegistryDatabase::Access::Write, m_id, m_generation, [&] {
        int changes = 0;
        int status = RunDelete(RegistrySql::DeleteValue, m_id, name, true, &changes);
        // A delete that touched no row means the value did not exist, and nothing is stamped then.
        if (status == kErrorSuccess && changes == 0)
            return kErrorFileNotFound;
        return status == kErrorSuccess ? Db().StampWrite(m_id) : status;
    });
}

int RegistryKey::DeleteKey(std::string_view path) const
{
    // The far side is told the kind of delete by code: 0 for a value, 1 for a key, 2 for a tree.
    if (m_remote)
        return RemoteKeyOps::Delete(*this, 1, path);
    return RunOnKey(RegistryDatabase::Access::Write, m_id, m_generation,
                    [&] { return DeleteResolved(m_id, path, false); });
}

int RegistryKey::DeleteTree(std::string_view path) const
{
    if (m_remote)
        return RemoteKeyOps::Delete(*this, 2, path);
    return RunOnKey(RegistryDatabase::Access::Write, m_id, m_generation,
                    [&] { return DeleteResolved(m_id, path, true); });
}

namespace {
// Far sides' transactions open on this thread.
thread_local int t_farTransactions = 0;
} // namespace

// While a far transaction is open on this thread, this transaction is idle: it takes no lock,
// enters nothing, and its Commit succeeds once.
RegistryTransaction::RegistryTransaction() : m_idle(t_farTransactions > 0)
{
    if (m_idle)
        return;
    m_lock = std::unique_lock<std::recursive_mutex>(Db().Mutex());
    m_status = Db().Enter(RegistryDatabase::Access::Write, &m_outermost);
    // A failed Enter marks it finished, so the destructor leaves nothing and Commit returns that
    // failure.
    m_finished = m_status != kErrorSuccess;
}

RegistryTransaction::RegistryTransaction(const RegistryKey& on) : m_remote(on.Remote())
{
    // This constructor does not consult the far count: a local key always locks and enters. A far
    // key opens with code 0 and is counted on this thread only when that succeeds.
    if (!m_remote) {
        m_lock = std::unique_lock<std::recursive_mutex>(Db().Mutex());
        m_status = Db().Enter(RegistryDatabase::Access::Write, &m_outermost);
    } else {
        m_status = RemoteKeyOps::Transaction(*m_remote, 0);
        if (m_status == kErrorSuccess)
            ++t_farTransactions;
    }
    m_finished = m_status != kErrorSuccess;
}

RegistryTransaction::~RegistryTransaction()
{
    // Reaching here unfinished means the transaction was never committed, so it is abandoned: the
    // far side gets code 2, and a local one calls Leave with false.
    if (m_idle || m_finished)
        return;
    if (m_remote) {
        --t_farTransactions;
        RemoteKeyOps::Transaction(*m_remote, 2);
    } else {
        Db().Leave(m_outermost, false);
    }
}

int RegistryTransaction::Commit()
{
    if (m_idle) {
        // An idle transaction has nothing to commit: the first Commit succeeds and later ones
        // answer invalid handle.
        const bool first = !m_finished;
        m_finished = true;
        return first ? kErrorSuccess : kErrorInvalidHandle;
    }
    // A repeat Commit answers invalid handle after a success and repeats the failure otherwise.
    if (m_finished)
        return m_status == kErrorSuccess ? kErrorInvalidHandle : m_status;
    m_finished = true;
    if (m_remote) {
        --t_farTransactions;
        return m_status = RemoteKeyOps::Transaction(*m_remote, 1);
    }
    // The doom code is read before Leave, so a joined transaction that leaves cleanly still
    // reports a doom set by an earlier failure.
    int doom = Db().DoomCode();
    m_status = Db().Leave(m_outermost, true);
    if (!m_outermost && m_status == kErrorSuccess)
        m_status = doom;
    return m_status == kErrorSuccess ? kErrorSuccess : m_status;
}

RegistrySnapshot::RegistrySnapshot() : m_idle(t_farTransactions > 0)
{
    if (m_idle)
        return;
    // A read transaction held across calls. Like RegistryTransaction it is idle under a far
    // transaction, and it calls Leave with true whenever Enter succeeded.
    m_lock = std::unique_lock<std::recursive_mutex>(Db().Mutex());
    m_status = Db().Enter(RegistryDatabase::Access::Read, &m_outermost);
}

RegistrySnapshot::~RegistrySnapshot()
{
    if (!m_idle && m_status == kErrorSuccess)
        Db().Leave(m_outermost, true);
}

FarKeysOnly::FarKeysOnly(const RegistryKey& root) : m_far(root.Remote() != nullptr)
{
    // While it lives, a far root counts as an open far transaction, so RegistryTransaction and
    // RegistrySnapshot built in the meantime on this thread go idle.
    if (m_far)
        ++t_farTransactions;
}

FarKeysOnly::~FarKeysOnly()
{
    if (m_far)
        --t_farTransactions;
}

void CloseRegistryDatabase()
{
    // This takes the mutex every operation holds, so no other thread is mid-operation when the
    // database closes. Because the mutex is recursive, the calling thread itself may still hold
    // it.
    std::lock_guard<std::recursive_mutex> lock(Db().Mutex());
    Db().Close();
}

std::string RegistryErrorText(int code)
{
    switch (code) {
    case kErrorSuccess: return "success";
    case kErrorFileNotFound: return "not found";
    case kErrorAccessDenied: return "access denied";
    case kErrorInvalidHandle: return "invalid key handle";
    case kErrorNotSupported: return "not supported by the far side's release";
    case kErrorInvalidParameter: return "invalid parameter";
    case kErrorMoreData: return "more data is available";
    case kErrorNoMoreItems: return "no more items";
    case kErrorRegistryIoFailed: return "the registry database failed";
    case kErrorKeyDeleted: return "the key has been deleted";
    case kErrorKeyHasChildren: return "the key has subkeys";
    case kErrorRequestAborted: return "the transaction was rolled back";
    case kErrorUnsupportedType: return "the value has the wrong size for its use";
    // Codes without a text read as their number, such as "error 1234".
    default: return "error " + std::to_string(code);
    }
}

const RegistryKey* SplitRegistryPath(std::string_view fullPath, std::string_view* rest)
{
    struct RootName {
        const char* longName;
        const char* shortName;
        const RegistryKey& (*root)();
    };
    static const RootName kRoots[] = {
        {"HKEY_LOCAL_MACHINE", "HKLM", &RegistryKey::LocalMachine},
        {"HKEY_CURRENT_USER", "HKCU", &RegistryKey::CurrentUser},
        {"HKEY_USERS", "HKU", &RegistryKey::Users},
    };
    // Only the first piece names the root, matched case-insensitively against the long and short
    // names. "hklm\Software\X" gives LocalMachine with rest "Software\X", and "HKLM" alone gives
    // an empty rest.
    std::size_t end = fullPath.find('\\');
    std::string_view first = fullPath.substr(0, end);
    for (const RootName& name : kRoots) {
        if (EqualsIgnoringCase(first, name.longName) || EqualsIgnoringCase(first, name.shortName)) {
            if (rest)
                *rest = end == std::string_view::npos ? std::string_view() : fullPath.substr(end + 1);
            return &name.root();
        }
    }
    // An unknown root gives null and leaves rest untouched.
    return nullptr;
}

} // namespace platform
