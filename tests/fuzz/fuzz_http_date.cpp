// Feeds arbitrary If-Modified-Since values to the reader of HTTP dates.
// Checks: a date that converts to a time is written back as a date that
// reads as the same time.

#include "framework/http_date.h"
#include "framework/system_time.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    SystemTime time = ParseHTTPDate(text);
    std::optional<std::int64_t> seconds = SystemTimeToUnixSeconds(time);
    if (!seconds)
        return 0;
    std::string written;
    FormatRFC1123DateString(written, time);
    if (SystemTimeToUnixSeconds(ParseHTTPDate(written)) != seconds)
        std::abort();
    return 0;
}
