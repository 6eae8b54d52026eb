/*
 * Parse reads URL text left to right: a scheme ends at a colon that comes before any slash, a host
 * follows "//" up to the next slash or colon, an optional port is read digit by digit, and the
 * path takes what remains. Format writes the parts back, Key folds case before formatting, and
 * ParseConnectTarget runs Parse on a made-up URL to check a port.
 */
#include "proxy/url_parts.h"

#include "framework/text_util.h"

std::int32_t DefaultPortForScheme(std::string_view scheme)
{
    if (scheme == "gopher")
        return 70;
    if (scheme == "ftp")
        return 21;
    return 80;
}

bool CUrlParts::Parse(std::string_view text)
{
    scheme.clear();
    host.clear();
    path.clear();
    port = -1;
    if (text.empty())
        return true;

    // Only a colon found before any slash marks a scheme: in "/a:b" the slash comes first, so the
    // whole text stays the path.
    std::size_t stop = text.find_first_of(":/");
    std::string_view rest = text;
    if (stop != std::string_view::npos && text[stop] == ':') {
        scheme.assign(text.substr(0, stop));
        rest = text.substr(stop + 1);
    }
    bool hadHost = false;
    if (rest.substr(0, 2) == "//") {
        hadHost = true;
        rest.remove_prefix(2);
        std::size_t end = rest.find_first_of("/:");
        host.assign(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        if (!rest.empty() && rest[0] == ':') {
            std::size_t slash = rest.find('/');
            // For ":8080/x" the slash is at 5, so digits is the four characters after the colon;
            // with no slash, npos takes everything after it.
            std::string_view digits = rest.substr(1, slash == std::string_view::npos ? slash : slash - 1);
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
            std::int64_t value = 0;
            // At most five digits keeps value small before the range check; "99999" passes here
            // and fails below.
            if (digits.empty() || digits.size() > 5)
                return false;
            for (char c : digits) {
                if (c < '0' || c > '9')
                    return false;
                value = value * 10 + (c - '0');
            }
            if (value < 1 || value > 65535)
                return false;
            port = static_cast<std::int32_t>(value);
        }
    }
    path.assign(rest);
    // A URL that ends at its host names the root: an empty path would send
    // the origin a request line without a path and give http://host and
    // http://host/ two cache entries.
    if (hadHost && path.empty())
        path = "/";
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    // The default comes after lower-casing, so "FTP:" gets 21.
    if (port == -1)
        port = DefaultPortForScheme(scheme);
    return true;
}

void CUrlParts::Format(std::string& out) const
{
    out.clear();
    if (!scheme.empty()) {
        out += scheme;
        out += ':';
    }
    if (!host.empty()) {
        out += "//";
        out += host;
        bool known = scheme == "http" || scheme == "ftp" || scheme == "gopher";
        // For other schemes the stored 80 is never written, so their port is lost in the text.
        if (known && port != DefaultPortForScheme(scheme)) {
            out += ':';
            out += std::to_string(port);
        }
    }
    out += path;
}

std::string CUrlParts::Format() const
{
    std::string out;
    Format(out);
    return out;
}

std::string CUrlParts::Key() const
{
    CUrlParts folded = *this;
    folded.scheme = LowerCaseString(scheme);
    folded.host = LowerCaseString(host);
    return folded.Format();
}

bool CUrlParts::ParseConnectTarget(std::string_view target)
{
    std::size_t colon = target.find(':');
    CUrlParts probe;
    if (colon == std::string_view::npos || !probe.Parse("x://h:" + std::string(target.substr(colon + 1))) ||
        probe.path != "/")
        return false;
    host.assign(target.substr(0, colon));
    path.assign(target.substr(colon + 1));
    port = probe.port;
    return true;
}
