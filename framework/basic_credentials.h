#pragma once
// The Basic credentials of an Authorization or Proxy-Authorization value,
// read the one way every server reads them.

#include <string>
#include <string_view>

// Splits decoded credentials at the first ':': the user name before it,
// the password all the rest (a password may hold colons, and cutting it at
// the next one would refuse its owner); no ':' gives an empty password.
void SplitBasicCredentials(std::string_view decoded, std::string& user, std::string& password);

// "Basic <base64>" (the scheme in any case, blanks or tabs around the
// words): true, with the user and password it carries. Any other scheme,
// or none, is false and leaves both empty. Credentials that hold a NUL
// are Basic but carry no user and no password.
bool DecodeBasicCredentials(std::string_view value, std::string& user, std::string& password);
