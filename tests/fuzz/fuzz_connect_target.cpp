// Feeds arbitrary CONNECT targets to the proxy's reading of "host:port".
// Checks: a target taken names a port from 1 to 65535 and is its host, ':'
// and the rest as received, so the tunnel goes where the lists judged.

#include "proxy/url_parts.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view target(reinterpret_cast<const char*>(data), size);
    CUrlParts url;
    if (!url.ParseConnectTarget(target))
        return 0;
    if (url.port < 1 || url.port > 65535 || url.host.find(':') != std::string::npos ||
        url.host + ":" + url.path != target || url.path.empty() || url.path[0] < '0' || url.path[0] > '9')
        std::abort();
    return 0;
}
