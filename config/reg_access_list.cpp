/*
 * Keeps an access list in a registry key, refreshing its lines when the change stamp's tick has
 * moved past the tick of their last load. FreshCopy checks this first under a shared lock, taking
 * the lock alone only to reread; CheckFresh and IsAllowed then evaluate the copy with no lock
 * held. ReadLines enumerates the key's values under a registry snapshot and runs under the
 * exclusive lock with the list's heap switched in. Load, CopyFrom and FreshCopy set the load tick,
 * and Save and WriteLines write the lines back in one transaction.
 */
#include "config/reg_access_list.h"

#include "config/last_mod_stamp.h"
#include "config/registry_helpers.h"

#include <string>

// The copy's heap is this thread's, not the source's.
CRegAccessList::CRegAccessList(const CRegAccessList& other) : CAccessList(), m_heap(GetThreadHeap())
{
    CopyFrom(other);
}

CRegAccessList& CRegAccessList::operator=(const CRegAccessList& other)
{
    CopyFrom(other);
    return *this;
}

void CRegAccessList::ReadLines()
{
    std::vector<std::string> lines;
    std::size_t unreadableAt = kReadable;
    {
        // The snapshot holds one committed state of the key for the whole enumeration.
        platform::RegistrySnapshot snapshot;
        std::string name;
        std::string data;
        for (std::uint32_t index = 0;; ++index) {
            // Lines follow the enumeration order; value names are not read for ordering.
            int result = RegEnumValueString(m_key, index, name, data);
            if (result == platform::kErrorNoMoreItems)
                break;
            if (result == platform::kErrorKeyDeleted) {
                // The server's key was renamed or removed while it runs (a
                // port changed, restart declined): it goes on with the lines
                // it had rather than refusing everyone until a restart.
                m_key.Close();
                // Returning before SetLines keeps the old lines, and the closed key makes
                // FreshCopy skip rereading from now on.
                return;
            }
            if (result != platform::kErrorSuccess) {
                // The lost line might have been a Reject: refuse from here on.
                unreadableAt = lines.size();
                break;
            }
            lines.push_back(data);
        }
    }
    SetLines(std::move(lines), unreadableAt);
}

bool CRegAccessList::Load(const platform::RegistryKey& parent, std::string_view name)
{
    platform::RegistryKey key;
    // A key that cannot be had returns before the lock, leaving lines, key and tick as they were.
    if (parent.Create(name, key) != platform::kErrorSuccess)
        return false;
    CShareLock::Exclusive hold(m_lock);
    m_key = std::move(key);
    // Taken before reading, so a change made during the read stays newer than the load tick and
    // causes another refresh.
    std::uint64_t tick = GlobalLastModStamp().LoadTick();
    // The lines are allocated on the list's own heap, whichever thread loads them.
    CHeapSwitch heap(m_heap);
    ReadLines();
    m_loadTick = tick;
    return true;
}

bool CRegAccessList::Save(const platform::RegistryKey& parent, std::string_view name) const
{
    return WriteLines(parent, name, CopyOfLines());
}

std::vector<std::string> CRegAccessList::CopyOfLines() const
{
    // Taken alone although the copy only reads; the lock is mutable so this const method can hold
    // it.
    CShareLock::Exclusive hold(m_lock);
    return m_lines;
}

bool CRegAccessList::WriteLines(const platform::RegistryKey& parent, std::string_view name,
                                const std::vector<std::string>& lines)
{
    // The deletion of the old values and the new ones are committed together.
    platform::RegistryTransaction transaction;
    platform::RegistryKey key;
    if (parent.Create(name, key) != platform::kErrorSuccess)
        return false;
    RegDeleteAllValues(key);
    for (std::size_t i = 0; i < lines.size(); ++i)
        RegSetString(key, std::to_string(i), lines[i]);
    return transaction.Commit() == platform::kErrorSuccess;
}

void CRegAccessList::CopyFrom(const CRegAccessList& other)
{
    // Copying onto itself would take the same lock twice.
    if (&other == this)
        return;
    CShareLock::Exclusive holdThis(m_lock);
    CShareLock::Exclusive holdOther(other.m_lock);
    m_heap = GetThreadHeap();
    m_lines = other.m_lines;
    m_unreadableAt = other.m_unreadableAt;
    m_key.Close();
    // A handle of its own, so each list can close its key independently.
    if (other.m_key.IsOpen())
        other.m_key.Duplicate(m_key);
    // With the source's tick the copy refreshes only for changes newer than the source's load.
    m_loadTick = other.m_loadTick;
}

void CRegAccessList::FreshCopy(std::vector<std::string>& lines, std::size_t& unreadableAt)
{
    CLastModStamp& stamp = GlobalLastModStamp();
    // Asked before the lock: the stamp may take its own lock and read the
    // registry, and every request of the server checks this list.
    const std::uint64_t changeTick = stamp.GetChangeTick();
    // The common case: nothing changed, and the copy is made while other
    // requests make theirs.
    if (CShareLock::Share share(m_lock, CShareLock::kWait); share && m_loadTick >= changeTick) {
        // Shared lock held and the lines not older than the change: many requests copy at once.
        lines = m_lines;
        unreadableAt = m_unreadableAt;
        return;
    }
    // Rechecked under the exclusive lock, since another thread may have refreshed while this one
    // waited.
    CShareLock::Exclusive hold(m_lock);
    if (m_loadTick < changeTick) {
        std::uint64_t tick = stamp.LoadTick();
        // Without an open key the lines stay, but the tick still advances so later requests do not
        // come back here for the same change.
        if (m_key.IsOpen()) {
            CHeapSwitch heap(m_heap);
            ReadLines();
        }
        m_loadTick = tick;
    }
    lines = m_lines;
    unreadableAt = m_unreadableAt;
}

int CRegAccessList::CheckFresh(std::string_view access, std::string_view user, std::string_view clientAddress,
                               CGroupMap* groups, CMacroScope* scope)
{
    std::vector<std::string> lines;
    std::size_t unreadableAt = kReadable;
    // The copy is evaluated with no lock held.
    FreshCopy(lines, unreadableAt);
    return Evaluate(lines, unreadableAt, access, user, clientAddress, groups, scope);
}

bool CRegAccessList::IsAllowed(std::string_view access, std::string_view user, std::string_view clientAddress,
                               CGroupMap* groups, CMacroScope* scope)
{
    std::vector<std::string> lines;
    std::size_t unreadableAt = kReadable;
    FreshCopy(lines, unreadableAt);
    int verdict = Evaluate(lines, unreadableAt, access, user, clientAddress, groups, scope);
    // A list is empty only with no lines and nothing unreadable; a read that failed at the first
    // value leaves no lines but unreadableAt 0, so the grant for an empty list does not apply.
    return Allowed(verdict, lines.empty() && unreadableAt == kReadable);
}
