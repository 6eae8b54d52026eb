// Feeds arbitrary multipart/form-data bodies to the form reader, the way a
// connection hands them over: in pieces of a size the first byte picks, and
// with a declared length that is the body's or (high bit) half of it. The
// boundary is the text up to the first line feed, the body the rest.
// Findings: sanitizer reports, a read asked for bytes past the declared
// length, more bytes taken than declared, a part's bytes that are not bytes
// of the body, and a field table that breaks form_field_checks.h.

#include "form_field_checks.h"
#include "macro/macro_context.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t piece = (data[0] & 0x3f) == 0 ? 16 * 1024 : (data[0] & 0x3f);
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t lineFeed = input.find('\n');
    if (lineFeed == std::string_view::npos)
        return 0;
    const std::string_view boundary = input.substr(0, lineFeed);
    const std::string_view body = input.substr(lineFeed + 1);
    const std::int64_t length = static_cast<std::int64_t>((data[0] & 0x80) ? body.size() / 2 : body.size());

    std::int64_t offset = 0;
    BodyPieceReader read = [&](char* into, int n) {
        if (n <= 0 || offset + n > length)
            std::abort();
        const std::size_t left = body.size() - static_cast<std::size_t>(offset);
        const std::size_t got = std::min({static_cast<std::size_t>(n), piece, left});
        std::memcpy(into, body.data() + offset, got);
        offset += static_cast<std::int64_t>(got);
        return static_cast<int>(got);
    };
    auto fields = std::make_shared<CFormFields>();
    CMacroContext scope;
    const std::int64_t taken = ReadMultipartFields(*fields, &scope, boundary, length, read);
    if (taken != offset || taken > length)
        std::abort();
    for (const auto& [key, bytes] : fields->raw)
        if (body.substr(0, static_cast<std::size_t>(taken)).find(bytes) == std::string_view::npos)
            std::abort();
    CheckFormFields(*fields);
    return 0;
}
