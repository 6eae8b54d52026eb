// Feeds arbitrary request paths to the decoding and normalising every
// document request goes through before it names a file.
// Findings: sanitizer reports; a decoded path holding a NUL or more
// separators than the request showed, or that does not come back from its
// own encoding; a normalised path that does not begin with '/', holds an
// empty, "." or ".." segment or a backslash, or changes when normalised
// again.

#include "framework/text_util.h"
#include "http/url_mapping.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::size_t Separators(std::string_view text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/') +
                                    std::count(text.begin(), text.end(), '\\'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    std::string decoded;
    if (!DecodeURLPath(decoded, path))
        return 0;
    if (decoded.find('\0') != std::string::npos || Separators(decoded) != Separators(path) ||
        decoded.size() > path.size())
        std::abort();
    // The encoder writes a backslash as an escape the decoder refuses.
    if (decoded.find('\\') == std::string::npos) {
        std::string encoded;
        std::string again;
        URLEncodePath(encoded, decoded);
        if (!DecodeURLPath(again, encoded) || again != decoded)
            std::abort();
    }
    std::string normal;
    if (!NormalizeURLPath(normal, decoded))
        return 0;
    if (normal.empty() || normal[0] != '/' || normal.find('\\') != std::string::npos)
        std::abort();
    for (std::size_t at = 1; at < normal.size();) {
        std::size_t end = std::min(normal.find('/', at), normal.size());
        std::string_view segment = std::string_view(normal).substr(at, end - at);
        // Only the last may be empty: the kept trailing '/'.
        if ((segment.empty() && end != normal.size()) || segment == "." || segment == "..")
            std::abort();
        at = end + 1;
    }
    std::string twice;
    if (!NormalizeURLPath(twice, normal) || twice != normal)
        std::abort();
    HasACLFileSegment(normal);
    return 0;
}
