// Feeds arbitrary bytes to the HTTP server's reading of a request head: the
// first line as the request line (split in place), every later one as a
// header line, as the server reads them once the ambiguous ones are refused.
// Checks: the method is upper case, the path holds no '?', the split fields
// lie inside the request line, and the Range kept is what followed "bytes=".

#include "config/http_server_config.h"
#include "framework/request_framing.h"
#include "http/http_request.h"
#include "http/http_server.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool Inside(const CHTTPRequest& request, const char* field)
{
    const char* begin = request.RequestLine.GetData();
    return field >= begin && field <= begin + request.RequestLine.GetLength();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    // Lines reach the parser without their line end and without a NUL.
    if (line.find('\0') != std::string_view::npos || IsAmbiguousLine(line, false))
        return 0;
    CHTTPRequest request;
    request.RequestLine.Append(line);
    SplitRequestLine(request);
    for (const char* c = request.Method; *c != '\0'; ++c)
        if (*c >= 'a' && *c <= 'z')
            std::abort();
    if (std::strchr(request.URLPath, '?') != nullptr ||
        static_cast<std::size_t>(request.URLPathLength) != std::strlen(request.URLPath))
        std::abort();
    if (!Inside(request, request.Method) || !Inside(request, request.URLPath) || !Inside(request, request.Protocol))
        std::abort();

    CHTTPSettings http;
    http.checkAccept = 1;
    request.AcceptList.Init(4096, 4096);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    while (!rest.empty()) {
        std::size_t stop = rest.find('\n');
        std::string_view header = rest.substr(0, stop);
        rest = stop == std::string_view::npos ? std::string_view() : rest.substr(stop + 1);
        if (header.find('\0') != std::string_view::npos || IsAmbiguousLine(header, true))
            continue;
        request.Range.clear();
        ParseHeaderLine(request, header, true, http);
        if (request.Range.find('=') != std::string::npos || request.Range.size() > header.size())
            std::abort();
    }
    return 0;
}
