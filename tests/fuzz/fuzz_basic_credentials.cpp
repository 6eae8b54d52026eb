// Feeds arbitrary Authorization values to the one reader of Basic
// credentials that the HTTP server, the proxy (and its FTP logins) and the
// chat rooms share. Checks: the user name holds no ':', and user, ':' and
// password give back the decoded text whenever it held a ':'; a NUL
// anywhere leaves both empty.

#include "framework/basic_credentials.h"
#include "framework/text_util.h"
#include "platform/ascii.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view value(reinterpret_cast<const char*>(data), size);
    std::string user = "x", password = "y";
    const bool basic = DecodeBasicCredentials(value, user, password);
    if (basic != platform::EqualsIgnoringCase(Word(value, 0), "basic"))
        std::abort();
    if (!basic) {
        if (!user.empty() || !password.empty())
            std::abort();
        return 0;
    }
    if (user.find(':') != std::string::npos)
        std::abort();
    std::string decoded;
    Base64Decode(decoded, Word(value, 1));
    if (decoded.find('\0') != std::string::npos) {
        if (!user.empty() || !password.empty())
            std::abort();
        return 0;
    }
    const bool colon = decoded.find(':') != std::string::npos;
    if ((colon ? user + ":" + password : user) != decoded || (!colon && !password.empty()))
        std::abort();
    return 0;
}
