// Feeds arbitrary range sets (what followed "bytes=" in a Range header) to
// the reader of ranges, for file sizes from empty to huge. Checks: every
// range lies inside the file with its first byte at most its last, there are
// never more than the cap, and a set said unsatisfiable gives no range.

#include "http/file_reply.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first eight bytes, when there are, choose the file's size.
    std::int64_t fileSize = 1000;
    if (size >= sizeof fileSize) {
        std::memcpy(&fileSize, data, sizeof fileSize);
        fileSize = fileSize < 0 ? -(fileSize + 1) : fileSize;
        data += sizeof fileSize;
        size -= sizeof fileSize;
    }
    std::string_view set(reinterpret_cast<const char*>(data), size);
    for (std::int64_t length : {fileSize, std::int64_t{0}, std::int64_t{1}, std::int64_t{1000}}) {
        bool unsatisfiable = false;
        std::vector<CByteRange> ranges = ParseByteRanges(set, length, &unsatisfiable);
        if (ranges.size() > kMaxByteRanges || (unsatisfiable && !ranges.empty()))
            std::abort();
        for (const CByteRange& range : ranges)
            if (range.first < 0 || range.first > range.last || range.last >= length)
                std::abort();
    }
    return 0;
}
