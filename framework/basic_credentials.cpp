#include "framework/basic_credentials.h"

#include "framework/text_util.h"
#include "platform/ascii.h"

void SplitBasicCredentials(std::string_view decoded, std::string& user, std::string& password)
{
    std::size_t colon = decoded.find(':');
    user.assign(decoded.substr(0, colon));
    if (colon == std::string_view::npos)
        password.clear();
    else
        password.assign(decoded.substr(colon + 1));
}

bool DecodeBasicCredentials(std::string_view value, std::string& user, std::string& password)
{
    user.clear();
    password.clear();
    if (!platform::EqualsIgnoringCase(Word(value, 0), "basic"))
        return false;
    std::string decoded;
    Base64Decode(decoded, Word(value, 1));
    // A NUL would end the name or password where a logon or a macro reads
    // it as C text: "RIGHT\0anything" would be checked as "RIGHT". Such
    // credentials are none, and the client is anonymous.
    if (decoded.find('\0') != std::string::npos)
        return true;
    SplitBasicCredentials(decoded, user, password);
    return true;
}
