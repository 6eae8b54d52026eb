/*
 * Reads and writes virtual paths in the registry. Each path is a subkey of a paths key, holding a
 * Location value and an ACL list and a CGIExt table in subkeys of their own. CVirtualPathMap::Load
 * lists the subkey names under one registry snapshot, loads each CVirtualPath outside it, and
 * swaps the result in. Save copies what it writes while holding the map lock, then writes
 * everything inside one registry transaction whose commit decides the result.
 */
#include "config/virtual_path.h"

#include <map>
#include <vector>

namespace {

constexpr const char* kLocationValue = "Location";
constexpr const char* kACLSubkey = "ACL";
constexpr const char* kCGIExtSubkey = "CGIExt";

} // namespace

CVirtualPath::CVirtualPath(const CVirtualPath& other) : Location(other.Location), ACL(other.ACL), CGIExt(other.CGIExt)
{
}

CVirtualPath& CVirtualPath::operator=(const CVirtualPath& other)
{
    Location = other.Location;
    ACL = other.ACL;
    CGIExt = other.CGIExt;
    return *this;
}

// All three members are reset first, so a false return (the named subkey cannot be opened) leaves
// an empty path rather than the previous one's values.
bool CVirtualPath::Load(const platform::RegistryKey& paths, std::string_view name)
{
    Location.clear();
    ACL = CRegAccessList();
    CGIExt = CCGIMappingMap();
    platform::RegistryKey key;
    {
        platform::RegistrySnapshot snapshot;
        if (paths.Open(name, key) != platform::kErrorSuccess)
            return false;
        RegQueryString(key, kLocationValue, Location);
    }
    // Outside the snapshot: the lists create their keys when missing, and
    // each reads its own key in one committed state.
    ACL.Load(key, kACLSubkey);
    CGIExt.LoadFromKey(key, kCGIExtSubkey);
    // Only one trailing separator is removed: "C:\web\" becomes "C:\web", and "/" becomes empty.
    if (!Location.empty() && (Location.back() == '/' || Location.back() == '\\'))
        Location.pop_back();
    return true;
}

CVirtualPathMap::CVirtualPathMap(const CVirtualPathMap& other) : CRegistryMap<CVirtualPath>()
{
    *this = other;
}

CVirtualPathMap& CVirtualPathMap::operator=(const CVirtualPathMap& other)
{
    AssignFrom(other, {});
    return *this;
}

void CVirtualPathMap::CopyFrom(const CVirtualPathMap& other)
{
    // A self-copy returns early so the same lock is not taken twice through holdThis and
    // holdOther.
    if (&other == this)
        return;
    CEventLockHolder holdThis(m_lock);
    CEventLockHolder holdOther(other.m_lock);
    // The copied entries are allocated from this map's own heap, not the caller's.
    CHeapSwitch heap(m_heap);
    m_entries.clear();
    CopyEntries(other, true);
}

void CVirtualPathMap::Load()
{
    std::vector<std::string> names;
    if (m_key.IsOpen()) {
        // The set of paths from one committed state.
        platform::RegistrySnapshot snapshot;
        std::string name;
        for (std::uint32_t index = 0; m_key.EnumKey(index, name) == platform::kErrorSuccess; ++index)
            names.push_back(name);
    }
    // The new map is built aside and swapped in, so m_entries changes in one step. A name whose
    // subkey cannot be opened is dropped. Keys are lowercased, so names that differ only in case
    // end up as one entry, and the last one enumerated wins.
    Entries fresh;
    for (const std::string& name : names) {
        CVirtualPath path;
        if (path.Load(m_key, name))
            fresh.insert_or_assign(LowerCaseString(name), path);
    }
    m_entries.swap(fresh);
}

bool CVirtualPathMap::Save(const platform::RegistryKey& parent, std::string_view name) const
{
    // Only what is written is copied out: a whole CVirtualPath would open
    // a second handle on each of its lists' keys, which on a map read from
    // another machine waits on that machine, inside the caller's transaction.
    struct Path {
        std::string location;
        std::vector<std::string> acl;
        CCGIMappingMap::Entries cgiExt;
    };
    std::map<std::string, Path, std::less<>> paths;
    {
        CEventLockHolder hold(m_lock);
        for (const auto& [pathName, path] : m_entries)
            paths.emplace(pathName, Path{path.Location, path.ACL.CopyOfLines(), path.CGIExt.CopyOfEntries()});
    }
    // Every write below goes into this transaction, and the result is that of the final Commit.
    platform::RegistryTransaction transaction;
    platform::RegistryKey key;
    if (parent.Create(name, key) != platform::kErrorSuccess)
        return false;
    RegDeleteAllValues(key);
    DeleteStaleSubkeys(key, paths);
    for (const auto& [pathName, path] : paths) {
        platform::RegistryKey pathKey;
        // A path whose key cannot be created is skipped, and the save can still report success.
        if (key.Create(pathName, pathKey) != platform::kErrorSuccess)
            continue;
        RegDeleteAllValues(pathKey);
        RegSetString(pathKey, kLocationValue, path.location);
        CRegAccessList::WriteLines(pathKey, kACLSubkey, path.acl);
        CCGIMappingMap::WriteTable(pathKey, kCGIExtSubkey, path.cgiExt);
    }
    return transaction.Commit() == platform::kErrorSuccess;
}
