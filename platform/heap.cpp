/*
 * Hands out memory blocks, each preceded by a 16-byte header that names its owning heap and its
 * kind, so Free and BlockBytes can route any block from the header alone. Small requests are
 * rounded up to a size class, cut from chunks by moving a bump pointer, and recycled through
 * per-class free lists. Large requests are each their own malloc, kept on a doubly linked list so
 * that destroying the heap frees them. Shared blocks are plain malloc with a null owner.
 * Over-aligned blocks sit inside a larger block whose header records the way back.
 */
#include "platform/heap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace platform {

namespace {

// Sits right before every block the heaps hand out. Kept at 16 bytes so the
// block behind it keeps malloc's 16-byte alignment.
struct BlockHeader {
    Heap* owner;          // null: the shared heap
    std::uint32_t kind;   // a size class, or one of the kinds below
    std::uint32_t offset; // kAligned: bytes back to the block that holds this one
};
static_assert(sizeof(BlockHeader) == 16);

// Kinds far above any size class, so one 32-bit field tells classes and the special kinds apart.
constexpr std::uint32_t kLarge = 0xFFFFFFF0u;
constexpr std::uint32_t kShared = 0xFFFFFFF1u;
constexpr std::uint32_t kAligned = 0xFFFFFFF2u;

constexpr std::size_t kGranule = 16;

void FreeChunk(void* chunk) { std::free(chunk); }

// First chunks of connection heaps a thread gave back, for its next heap: a
// fiber worker makes and drops one such heap per request.
thread_local SpareBlocks<2, FreeChunk> t_spareChunks;

// Chunks double from the initial size up to this; beyond it they stay even.
constexpr std::size_t kMaxChunkBytes = 4 * 1024 * 1024;
// A heap asked for less still starts with a chunk this big.
constexpr std::size_t kMinChunkBytes = 4 * 1024;
// The offset field is 32 bits.
constexpr std::size_t kMaxAlignment = std::size_t{1} << 31;

// Size classes: 16-byte steps up to 256, then four steps per power of two.
constexpr unsigned kSmallSteps = 16;

// Rounds up. For example, 100 gives (99)/16 = 6, which is 112 bytes. 257 gives bit_width(256) = 9,
// so top is 8, and sub is (256>>6)&3 = 0, giving class 16. 321 gives sub (320>>6)&3 = 1, giving
// class 17. A request of 0 shares class 0 with 16 bytes.
constexpr unsigned ClassOf(std::size_t bytes)
{
    if (bytes <= kSmallSteps * kGranule)
        return bytes == 0 ? 0 : static_cast<unsigned>((bytes - 1) / kGranule);
    const unsigned top = static_cast<unsigned>(std::bit_width(bytes - 1)) - 1; // 2^top < bytes <= 2^(top+1)
    const unsigned sub = static_cast<unsigned>(((bytes - 1) >> (top - 2)) & 3);
    return kSmallSteps + (top - 8) * 4 + sub;
}

// The inverse bound of ClassOf. Class 16 is 256 + 1·64 = 320 bytes, and class 17 is 256 + 2·64 =
// 384 bytes.
constexpr std::size_t ClassBytes(unsigned sizeClass)
{
    if (sizeClass < kSmallSteps)
        return (sizeClass + 1) * kGranule;
    const unsigned top = 8 + (sizeClass - kSmallSteps) / 4;
    const unsigned sub = (sizeClass - kSmallSteps) % 4;
    return (std::size_t{1} << top) + (sub + 1) * (std::size_t{1} << (top - 2));
}

// Computed once at compile time, so AllocSmall and AddChunk index the table instead of recomputing
// the size.
constexpr auto kClassBytes = [] {
    std::array<std::size_t, 64> table{};
    for (unsigned c = 0; c < table.size(); ++c)
        table[c] = ClassBytes(c);
    return table;
}();

BlockHeader* HeaderOf(const void* block)
{
    return const_cast<BlockHeader*>(static_cast<const BlockHeader*>(block) - 1);
}

// Places an over-aligned block inside one of bytes + alignment.
void* AlignInside(void* inner, Heap* owner, std::size_t alignment)
{
    // A failed inner allocation passes through as null.
    if (!inner)
        return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(inner);
    // Since inner is 16-aligned, user − start is at most alignment, so the block fits in bytes +
    // alignment. For example, with start 0x1010 and alignment 64, user is 0x1040 and offset is 48.
    const std::uintptr_t user = (start + sizeof(BlockHeader) + alignment - 1) & ~(alignment - 1);
    BlockHeader* header = HeaderOf(reinterpret_cast<void*>(user));
    header->owner = owner;
    header->kind = kAligned;
    header->offset = static_cast<std::uint32_t>(user - start);
    return reinterpret_cast<void*>(user);
}

// Rejects alignments that are not a power of two, or too large for the 32-bit offset.
bool AlignmentOk(std::size_t bytes, std::size_t alignment)
{
    return std::has_single_bit(alignment) && alignment <= kMaxAlignment && bytes <= kMaxBlockBytes;
}

} // namespace

static_assert(ClassOf(257) == kSmallSteps && ClassBytes(kSmallSteps) == 320);

struct Heap::Chunk {
    Chunk* next;
    std::size_t bytes;
};

// The unused field pads the link to 32 bytes, keeping the header behind it 16-aligned.
struct Heap::LargeLink {
    LargeLink* prev;
    LargeLink* next;
    std::size_t bytes;
    std::size_t unused;
};

// Overlays the first bytes of a freed small block; it needs no memory of its own.
struct Heap::FreeBlock {
    FreeBlock* next;
};

// The Heap object itself comes from malloc via placement new, so Destroy runs the destructor and
// then std::free.
Heap* Heap::Create(std::size_t initialBytes)
{
    static_assert(ClassOf(kMaxSmallBytes) + 1 == kClassCount);
    static_assert(ClassBytes(kClassCount - 1) == kMaxSmallBytes);
    // Keep the blocks behind these 16-byte aligned.
    static_assert(sizeof(Chunk) % kGranule == 0 && sizeof(LargeLink) % kGranule == 0);
    void* memory = std::malloc(sizeof(Heap));
    if (!memory)
        return nullptr;
    // Passing first minus the Chunk header to AddChunk makes the first chunk come to first bytes.
    const std::size_t first = std::clamp(initialBytes, kMinChunkBytes, kMaxBlockBytes);
    Heap* heap = new (memory) Heap(first);
#ifndef VELMORA_SANITIZE
    // Take the initial size now, as the first chunk, so a heap that was
    // created can serve its first blocks.
    if (!heap->AddChunk(first - sizeof(Chunk))) {
        Destroy(heap);
        return nullptr;
    }
#endif
    return heap;
}

void Heap::Destroy(Heap* heap) noexcept
{
    if (!heap)
        return;
    heap->~Heap();
    std::free(heap);
}

// Small blocks live inside chunks, so freeing the chunks and the large links releases everything,
// whether or not the blocks were freed.
Heap::~Heap()
{
    for (Chunk* chunk = m_chunks; chunk;) {
        Chunk* next = chunk->next;
        // Only chunks of exactly the connection-heap size are offered to the thread's spares, and
        // they are freed if refused.
        if (chunk->bytes != kConnectionHeapBytes || !t_spareChunks.Keep(chunk, chunk->bytes))
            std::free(chunk);
        chunk = next;
    }
    for (LargeLink* link = m_large; link;) {
        LargeLink* next = link->next;
        std::free(link);
        link = next;
    }
}

// Under VELMORA_SANITIZE every block is its own malloc, so a memory checker sees each one.
void* Heap::Alloc(std::size_t bytes) noexcept
{
#ifdef VELMORA_SANITIZE
    return AllocLarge(bytes);
#else
    if (bytes <= kMaxSmallBytes)
        return AllocSmall(ClassOf(bytes));
    return AllocLarge(bytes);
#endif
}

void* Heap::AllocAligned(std::size_t bytes, std::size_t alignment) noexcept
{
    if (alignment <= kGranule)
        return Alloc(bytes);
    if (!AlignmentOk(bytes, alignment))
        return nullptr;
    // The extra alignment bytes give AlignInside room for the header and the rounding.
    return AlignInside(Alloc(bytes + alignment), this, alignment);
}

void* Heap::AllocSmall(unsigned sizeClass) noexcept
{
    // Free lists are LIFO: the block freed last is reused first.
    if (FreeBlock* block = m_free[sizeClass]) {
        m_free[sizeClass] = block->next;
        return block;
    }
    const std::size_t need = sizeof(BlockHeader) + kClassBytes[sizeClass];
    // On a failed AddChunk the old bump range is left as it was.
    if (static_cast<std::size_t>(m_bumpEnd - m_bump) < need && !AddChunk(need))
        return nullptr;
    BlockHeader* header = reinterpret_cast<BlockHeader*>(m_bump);
    m_bump += need;
    header->owner = this;
    header->kind = sizeClass;
    header->offset = 0;
    return header + 1;
}

// Grows the chunk size by doubling until kMaxChunkBytes: 4 KiB, then 8 KiB, and so on up to 4 MiB,
// after which every chunk stays at 4 MiB. A request larger than the next size gets a chunk just
// big enough.
bool Heap::AddChunk(std::size_t atLeast) noexcept
{
    const std::size_t bytes = std::max(m_nextChunkBytes, atLeast + sizeof(Chunk));
    // A connection-size chunk is taken from this thread's spares first, when one is kept there.
    void* memory = bytes == kConnectionHeapBytes ? t_spareChunks.Take(bytes) : nullptr;
    Chunk* chunk = static_cast<Chunk*>(memory ? memory : std::malloc(bytes));
    if (!chunk)
        return false;
    // The old chunk's tail becomes free blocks instead of being lost.
    while (static_cast<std::size_t>(m_bumpEnd - m_bump) >= sizeof(BlockHeader) + kGranule) {
        // For example, a 100-byte tail leaves room 84. ClassOf(84) is class 5 (96 bytes), which is
        // too big, so class 4 (80 bytes) is used, leaving 4 bytes that are dropped.
        const std::size_t room = static_cast<std::size_t>(m_bumpEnd - m_bump) - sizeof(BlockHeader);
        unsigned sizeClass = ClassOf(std::min(room, kMaxSmallBytes));
        if (kClassBytes[sizeClass] > room)
            --sizeClass;
        BlockHeader* header = reinterpret_cast<BlockHeader*>(m_bump);
        header->owner = this;
        header->kind = sizeClass;
        header->offset = 0;
        m_bump += sizeof(BlockHeader) + kClassBytes[sizeClass];
        FreeHere(header + 1, sizeClass);
    }
    chunk->next = m_chunks;
    chunk->bytes = bytes;
    m_chunks = chunk;
    m_bump = reinterpret_cast<char*>(chunk) + sizeof(Chunk);
    m_bumpEnd = reinterpret_cast<char*>(chunk) + bytes;
    m_reservedBytes += bytes;
    if (bytes < kMaxChunkBytes)
        m_nextChunkBytes = std::min(bytes * 2, kMaxChunkBytes);
    return true;
}

void* Heap::AllocLarge(std::size_t bytes) noexcept
{
    if (bytes > kMaxBlockBytes)
        return nullptr;
    // A single malloc holds the link, the header and the block, so FreeHere can find the link by
    // stepping back from the header.
    const std::size_t total = sizeof(LargeLink) + sizeof(BlockHeader) + bytes;
    LargeLink* link = static_cast<LargeLink*>(std::malloc(total));
    if (!link)
        return nullptr;
    link->prev = nullptr;
    link->next = m_large;
    link->bytes = total;
    if (m_large)
        m_large->prev = link;
    m_large = link;
    m_reservedBytes += total;
    BlockHeader* header = reinterpret_cast<BlockHeader*>(link + 1);
    header->owner = this;
    header->kind = kLarge;
    header->offset = 0;
    return header + 1;
}

void Heap::FreeHere(void* block, std::uint32_t kind) noexcept
{
    // A large block is unlinked and returned to malloc at once, and the reserved count drops by
    // its total.
    if (kind == kLarge) {
        LargeLink* link = reinterpret_cast<LargeLink*>(HeaderOf(block)) - 1;
        if (link->prev)
            link->prev->next = link->next;
        else
            m_large = link->next;
        if (link->next)
            link->next->prev = link->prev;
        m_reservedBytes -= link->bytes;
        std::free(link);
        return;
    }
    // A small block only goes back on its class list; its chunk memory stays reserved until the
    // heap is destroyed.
    FreeBlock* freed = static_cast<FreeBlock*>(block);
    freed->next = m_free[kind];
    m_free[kind] = freed;
}

// A null owner in the header sends Free straight to std::free.
void* Heap::SharedAlloc(std::size_t bytes) noexcept
{
    if (bytes > kMaxBlockBytes)
        return nullptr;
    BlockHeader* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
    if (!header)
        return nullptr;
    header->owner = nullptr;
    header->kind = kShared;
    header->offset = 0;
    return header + 1;
}

void* Heap::SharedAllocAligned(std::size_t bytes, std::size_t alignment) noexcept
{
    if (alignment <= kGranule)
        return SharedAlloc(bytes);
    if (!AlignmentOk(bytes, alignment))
        return nullptr;
    return AlignInside(SharedAlloc(bytes + alignment), nullptr, alignment);
}

// May be given a block from any heap or from the shared heap. The header, not this object, picks
// where it goes.
void Heap::Free(void* block) noexcept
{
    if (!block)
        return;
    BlockHeader* header = HeaderOf(block);
    // Frees the enclosing block that AlignInside placed this one in.
    if (header->kind == kAligned) {
        Free(static_cast<char*>(block) - header->offset);
        return;
    }
    if (!header->owner) {
        std::free(header);
        return;
    }
    header->owner->FreeHere(block, header->kind);
}

std::size_t Heap::SharedFreeBytes() noexcept
{
    // Reports glibc's total free bytes in the malloc arena (fordblks), not bytes held by any Heap.
    struct mallinfo2 info = mallinfo2();
    return info.fordblks;
}

void Heap::ReleaseFreeMemory() noexcept { malloc_trim(0); }

// Counts the header and link overhead as well: the usable size of the whole malloc for shared
// blocks, the link's total for large ones, and the class size plus the header for small ones.
std::size_t Heap::BlockBytes(const void* block) noexcept
{
    if (!block)
        return 0;
    const BlockHeader* header = HeaderOf(block);
    if (header->kind == kAligned)
        return BlockBytes(static_cast<const char*>(block) - header->offset);
    if (!header->owner)
        return malloc_usable_size(const_cast<BlockHeader*>(header));
    if (header->kind == kLarge)
        return (reinterpret_cast<const LargeLink*>(header) - 1)->bytes;
    return ClassBytes(header->kind) + sizeof(BlockHeader);
}

Heap* Heap::Owner(const void* block) noexcept
{
    return block ? HeaderOf(block)->owner : nullptr;
}

namespace {
// Null until SetThreadHeapExchange is called, in which case SharedHeapScope does nothing.
std::atomic<ThreadHeapExchange> g_threadHeapExchange{nullptr};
}

void SetThreadHeapExchange(ThreadHeapExchange exchange) noexcept { g_threadHeapExchange.store(exchange); }

// Keeps the exchange function seen at construction, so the destructor restores through the same
// one even if another is registered meanwhile.
SharedHeapScope::SharedHeapScope() noexcept : m_exchange(g_threadHeapExchange.load())
{
    if (m_exchange)
        m_saved = m_exchange(nullptr);
}

SharedHeapScope::~SharedHeapScope()
{
    if (m_exchange)
        m_exchange(m_saved);
}

} // namespace platform
