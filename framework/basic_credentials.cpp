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
    SplitBasicCredentials(decoded, user, password);
    return true;
}
