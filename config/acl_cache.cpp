/*
 * Keeps the process-wide cache as a recency list, most recently used first, with a path index
 * pointing into its nodes, all guarded by one event lock. Find and Add both begin by comparing the
 * tick of the last flush with the change stamp and emptying the cache on a change. Each flush
 * raises a generation counter: Find hands the current one to its caller, and Add accepts a list
 * only while that generation still stands. Cache memory comes from the heap switched in here, and
 * Find switches back to the caller's heap for the copy it returns.
 */
#include "config/acl_cache.h"

#include "config/last_mod_stamp.h"
#include "framework/thread_data.h"

void CACLCache::Init()
{
    CEventLockHolder hold(m_lock);
    CHeapSwitch heap;
    Flush();
    // FlushIfChanged compares this tick with the stamp's change tick, so only a change reported
    // after this start flushes again.
    m_flushTick = GlobalLastModStamp().LoadTick();
    m_active = true;
}

void CACLCache::Clear()
{
    CEventLockHolder hold(m_lock);
    CHeapSwitch heap;
    Flush();
    m_active = false;
}

bool CACLCache::IsActive()
{
    CEventLockHolder hold(m_lock);
    return m_active;
}

void CACLCache::Flush()
{
    m_index.clear();
    m_recency.clear();
    // Raising the generation voids every generation Find handed out before this flush, so Add
    // discards reads begun before it.
    ++m_generation;
}

void CACLCache::FlushIfChanged()
{
    CLastModStamp& stamp = GlobalLastModStamp();
    // Only a change tick newer than the last flush empties the cache; unchanged configuration
    // leaves the entries in place.
    if (m_flushTick < stamp.GetChangeTick()) {
        m_flushTick = stamp.LoadTick();
        Flush();
    }
}

bool CACLCache::Find(const std::string& path, const ACLFileStamp& now, CAccessList& list,
                     std::uint64_t* generation)
{
    CEventLockHolder hold(m_lock);
    if (!m_active) {
        *generation = 0;
        return false;
    }
    CHeapSwitch heap;
    FlushIfChanged();
    *generation = m_generation;
    auto found = m_index.find(path);
    // A stale entry stays until the fresh read replaces it.
    if (found == m_index.end() || !found->second->second.GetFileStamp().StillHolds(now))
        return false;
    // Splicing moves the node to the front without invalidating the iterator that m_index holds
    // for it.
    m_recency.splice(m_recency.begin(), m_recency, found->second);
    // The copy goes to the caller's heap: it dies with the request.
    CHeapSwitch callers(heap.GetSaved());
    const CAccessList& cached = found->second->second;
    list.SetLines(cached.GetLines(), cached.GetUnreadableAt());
    list.SetFileStamp(cached.GetFileStamp());
    return true;
}

void CACLCache::Add(const std::string& path, const CAccessList& list, std::uint64_t generation)
{
    CEventLockHolder hold(m_lock);
    if (!m_active)
        return;
    CHeapSwitch heap;
    FlushIfChanged();
    if (generation != m_generation)
        return;
    auto found = m_index.find(path);
    if (found != m_index.end()) {
        // Replaced in place, so the index's iterator stays valid and the entry counts as just
        // used.
        found->second->second = list;
        m_recency.splice(m_recency.begin(), m_recency, found->second);
        return;
    }
    m_recency.emplace_front(path, list);
    m_index.emplace(path, m_recency.begin());
    // Eviction takes from the back, the least recently used end; with capacity 2 and entries C, B,
    // A (most recent first), adding D drops A.
    while (m_recency.size() > m_capacity) {
        m_index.erase(m_recency.back().first);
        m_recency.pop_back();
    }
}

std::size_t CACLCache::GetCount()
{
    CEventLockHolder hold(m_lock);
    return m_recency.size();
}

void CACLCache::SetCapacityForTesting(std::size_t capacity)
{
    CEventLockHolder hold(m_lock);
    // A capacity of 0 becomes 1, so an Add always leaves its own entry in the cache.
    m_capacity = capacity > 0 ? capacity : 1;
}

CACLCache& GlobalACLCache()
{
    // Built once, on first use, with the heap switch in force, so the cache lives on that heap;
    // every later call returns the same object.
    static CACLCache& cache = *[] {
        CHeapSwitch heap;
        static CACLCache shared;
        return &shared;
    }();
    return cache;
}
