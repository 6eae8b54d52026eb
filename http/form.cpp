/*
 * Reads the fields of a request's query string and POST body and exposes them to page macros.
 * RegisterFormMacros runs once per request and chooses by method and content type. GET and
 * URL-encoded POST requests get a CForm that parses on first use. A multipart POST gets a
 * CMultipartForm that reads and splits the body while it is built, through CBodyLineReader, which
 * never reads past Content-length. Every field goes into one CFormFields table that is shared by
 * the form, the per-field macros and form-saveas. form-saveas writes a part's received bytes to a
 * temporary file and renames it over the target, retrying while the target is busy.
 */
#include "http/form.h"

#include "framework/memory.h"
#include "framework/text_buffer.h"
#include "framework/text_util.h"
#include "framework/wsocket.h"
#include "http/header_macros.h"
#include "http/http_request.h"
#include "http/http_text.h"
#include "macro/macro_context.h"
#include "macro/macro_exception.h"
#include "platform/clock.h"
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Atomic so that SetMaxFormBodyBytes and the per-request checks can run on different threads; it
// holds the process-wide limit used whenever a server's own limit is 0 or less.
std::atomic<std::int64_t> g_maxFormBodyBytes{kDefaultMaxFormBodyBytes};

// Both types are compared to the Content-type with EqualsIgnoringCase, so "Multipart/Form-Data"
// also matches.
constexpr const char* kURLEncodedType = "application/x-www-form-urlencoded";
constexpr const char* kMultipartType = "multipart/form-data";

// The connection is read in pieces of this size, never past the body.
constexpr int kBodyReadPiece = 16 * 1024;

// Sent as the body of the 413 reply that CheckBodySize throws.
constexpr const char* kTooLargePage =
    "<HTML><HEAD><TITLE>413 Request Too Large</TITLE></HEAD><BODY><H1>413 Request Too Large</H1>"
    "The form sent is larger than this server accepts.</BODY></HTML>";

// Builds the key of one occurrence: folded "color" with occurrence "1" gives color"1. The plain
// folded name keeps the joined value.
std::string OccurrenceKey(std::string_view folded, std::string_view occurrence)
{
    std::string key(folded);
    key += '"';
    key.append(occurrence);
    return key;
}

// A body over the limit is refused before a byte of it is read; the
// connection then ends, so its unread bytes are never taken for a request.
void CheckBodySize(std::int64_t length, std::int64_t serverLimit)
{
    // Example: a length of 40 MiB with serverLimit 0 is compared with the default 32 MiB and
    // throws 413. With serverLimit 64 MiB the same body passes.
    if (length > (serverLimit > 0 ? serverLimit : GetMaxFormBodyBytes()))
        throw CHTTPException(413, kTooLargePage);
}

// Reads the body's lines without ever taking a byte past its
// Content-length: what follows belongs to the next request.
class CBodyLineReader {
public:
    // The reader is held by reference, so the BodyPieceReader passed in must outlive this object.
    CBodyLineReader(const BodyPieceReader& read, std::int64_t length)
        : m_read(read), m_length(length), m_remaining(length)
    {
    }

    // The next line with its line end (the last may have none); false at
    // the end of the body.
    bool ReadLine(std::string& line)
    {
        line.clear();
        for (;;) {
            // Only the bytes that came since the last look are searched, so
            // a line of any length costs time in proportion to it.
            const std::size_t lineFeed = m_pending.find('\n', std::max(m_start, m_scanned));
            if (lineFeed != std::string::npos) {
                // The returned line keeps its '\n' (and any '\r' before it); callers strip it with
                // StripLineEnd where needed.
                line.assign(m_pending, m_start, lineFeed + 1 - m_start);
                m_start = lineFeed + 1;
                m_scanned = m_start;
                return true;
            }
            // Records that everything held so far is free of line feeds before more is appended.
            m_scanned = m_pending.size();
            if (!Refill()) {
                // At the end of the body the rest is returned as a last line without a line end.
                // An empty rest yields false.
                line.assign(m_pending, m_start);
                m_pending.clear();
                m_start = m_scanned = 0;
                return !line.empty();
            }
        }
    }
    // True only once Refill has found the body exhausted and no held bytes remain. DelimiterKind
    // needs this to accept a closing delimiter with no line end.
    bool AtEnd() const { return m_ended && m_start >= m_pending.size(); }
    // The count is derived from what remains, and Refill sets the remaining count to 0 when a read
    // returns 0 or less.
    std::int64_t GetBytesRead() const { return m_length - m_remaining; }
    // Reads and drops what is left of the body.
    void Drain()
    {
        // The held bytes are dropped first; Refill then reads and discards until the length is
        // reached or the reader fails.
        m_pending.clear();
        m_start = m_scanned = 0;
        while (Refill())
            m_pending.clear();
    }

private:
    bool Refill()
    {
        // The length bounds every read, so bytes of the next request on the same connection are
        // never consumed.
        if (m_remaining <= 0) {
            m_ended = true;
            return false;
        }
        // Drops the bytes of lines already returned before appending, so m_pending holds only the
        // current partial line plus one piece. m_scanned is shifted by the same amount.
        if (m_start > 0) {
            m_pending.erase(0, m_start);
            m_scanned -= std::min(m_scanned, m_start);
            m_start = 0;
        }
        char piece[kBodyReadPiece];
        // Example: 40000 bytes remaining are requested as 16384, 16384 and then 7232.
        const int want = static_cast<int>(std::min<std::int64_t>(m_remaining, kBodyReadPiece));
        const int got = m_read(piece, want);
        // A read of 0 or less is taken as the end of the body; no further reads are attempted.
        if (got <= 0) {
            m_remaining = 0;
            m_ended = true;
            return false;
        }
        m_remaining -= got;
        m_pending.append(piece, static_cast<std::size_t>(got));
        return true;
    }

    const BodyPieceReader& m_read;
    std::int64_t m_length;
    std::int64_t m_remaining;
    // Bytes read but not yet returned as lines begin at m_start.
    std::string m_pending;
    std::size_t m_start = 0;
    // m_pending holds no line feed from m_start up to here.
    std::size_t m_scanned = 0;
    // Set by Refill when the length is used up or a read fails; it never resets.
    bool m_ended = false;
};

// One token of a Content-Disposition value: name[=value], the value quoted
// or running to the next blank or ';'.
struct DispositionToken {
    std::string name;
    std::string value;
    bool hasValue = false;
};

// Example: form-data; name="a b"; filename=x.txt gives form-data with no value, name with value "a
// b", and filename with value x.txt. Names are lowercased and values keep their case.
std::vector<DispositionToken> SplitDisposition(std::string_view text)
{
    std::vector<DispositionToken> tokens;
    std::size_t at = 0;
    auto isSeparator = [](char c) { return c == ' ' || c == '\t' || c == ';'; };
    while (at < text.size()) {
        while (at < text.size() && isSeparator(text[at]))
            ++at;
        if (at >= text.size())
            break;
        DispositionToken token;
        const std::size_t start = at;
        while (at < text.size() && !isSeparator(text[at]) && text[at] != '=')
            ++at;
        // Only the token name is lowercased, so "Name" and "FORM-DATA" match the comparisons in
        // ReadMultipartFields.
        token.name = LowerCaseString(text.substr(start, at - start));
        if (at < text.size() && text[at] == '=') {
            token.hasValue = true;
            ++at;
            if (at < text.size() && text[at] == '"') {
                // A quoted value may hold blanks and ';'. A missing closing quote makes the value
                // run to the end of the text.
                const std::size_t close = text.find('"', ++at);
                const std::size_t end = close == std::string_view::npos ? text.size() : close;
                token.value.assign(text.substr(at, end - at));
                at = end == text.size() ? end : end + 1;
            } else {
                const std::size_t valueStart = at;
                while (at < text.size() && !isSeparator(text[at]))
                    ++at;
                token.value.assign(text.substr(valueStart, at - valueStart));
            }
        } else if (at < text.size() && !isSeparator(text[at])) {
            ++at;
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// Removes at most one LF and then one CR: "abc\r\n", "abc\n" and "abc\r" all give "abc".
std::string_view StripLineEnd(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// 1 for a delimiter line, 2 for the closing one, 0 otherwise. The closing
// delimiter may also end the body without a line end.
int DelimiterKind(std::string_view line, std::string_view boundary, bool bodyEnded)
{
    // An empty boundary never matches, so every line of such a body is treated as content or
    // preamble and no field is added.
    if (boundary.empty() || line.size() < boundary.size() + 2 || line.substr(0, 2) != "--" ||
        line.substr(2, boundary.size()) != boundary)
        return 0;
    std::string_view rest = line.substr(boundary.size() + 2);
    auto endsLine = [](std::string_view tail, bool atEnd) {
        return tail.empty() ? atEnd : tail.front() == '\r' || tail.front() == '\n';
    };
    // With boundary B: "--B--\r\n" gives 2, and so does "--B--" when the body has ended. "--B\r\n"
    // gives 1.
    if (rest.substr(0, 2) == "--" && endsLine(rest.substr(2), bodyEnded))
        return 2;
    // Anything else after the boundary gives 0: "--BX\r\n" is content, and so is "--B" with
    // nothing after it.
    return !rest.empty() && (rest.front() == '\r' || rest.front() == '\n') ? 1 : 0;
}

// Reads into request.Body at most length bytes. An early end of the connection leaves Body
// shorter, and the caller records its real size.
void ReadURLEncodedBody(WSocket& socket, CHTTPRequest& request, std::int64_t length)
{
    request.Body.clear();
    while (static_cast<std::int64_t>(request.Body.size()) < length) {
        char piece[kBodyReadPiece];
        const std::int64_t left = length - static_cast<std::int64_t>(request.Body.size());
        const int got = socket.ReadExact(piece, static_cast<int>(std::min<std::int64_t>(left, kBodyReadPiece)));
        if (got <= 0)
            break;
        request.Body.append(piece, static_cast<std::size_t>(got));
    }
}

} // namespace

// A limit of 0 or less restores kDefaultMaxFormBodyBytes rather than disabling the check.
void SetMaxFormBodyBytes(std::int64_t limit) { g_maxFormBodyBytes = limit > 0 ? limit : kDefaultMaxFormBodyBytes; }

std::int64_t GetMaxFormBodyBytes() { return g_maxFormBodyBytes.load(); }

void CheckFormBodySize(std::int64_t length, std::int64_t serverLimit) { CheckBodySize(length, serverLimit); }

// Example: multipart/form-data; boundary="a;b" gives that type and the boundary a;b. Only the
// first parameter is read, so with charset=x; boundary=y first the boundary stays empty.
CContentType ParseContentType(std::string_view value)
{
    CContentType result;
    const std::size_t semicolon = value.find(';');
    std::string_view type = value.substr(0, semicolon);
    const std::size_t first = type.find_first_not_of(" \t");
    const std::size_t last = type.find_last_not_of(" \t");
    // The type is trimmed of blanks and tabs but keeps its case; an all-blank type gives an empty
    // string.
    result.type = first == std::string_view::npos ? std::string() : std::string(type.substr(first, last - first + 1));
    if (semicolon == std::string_view::npos)
        return result;
    // '=' counts as a separator, so "boundary = y" and "boundary=y" both give y.
    constexpr std::string_view kSeparators = " \t=;";
    std::string_view rest = value.substr(semicolon + 1);
    std::size_t at = rest.find_first_not_of(kSeparators);
    if (at == std::string_view::npos)
        return result;
    std::size_t end = rest.find_first_of(kSeparators, at);
    const std::string_view name = rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!EqualsIgnoringCase(name, "boundary") || end == std::string_view::npos)
        return result;
    at = rest.find_first_not_of(kSeparators, end);
    if (at == std::string_view::npos)
        return result;
    if (rest[at] == '"') {
        // A quoted boundary may hold any character but the quote.
        const std::size_t close = rest.find('"', at + 1);
        // A quoted boundary without a closing quote leaves the boundary empty.
        if (close != std::string_view::npos)
            result.boundary.assign(rest.substr(at + 1, close - at - 1));
        return result;
    }
    end = rest.find_first_of(kSeparators, at);
    result.boundary.assign(rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    return result;
}

std::string FindHeaderValue(std::string_view headers, std::string_view name)
{
    std::string found;
    // The callback returns false on the first name that matches, which stops ForEachHeaderLine, so
    // a repeated header yields only its first value.
    ForEachHeaderLine(headers, [&](std::string_view lineName, std::string_view value) {
        if (!EqualsIgnoringCase(lineName, name))
            return true;
        found.assign(value);
        return false;
    });
    return found;
}

std::int64_t ParseContentLength(std::string_view value)
{
    std::size_t at = value.find_first_not_of(" \t");
    if (at == std::string_view::npos)
        return 0;
    // A negative length becomes 0, so no body is read.
    if (value[at] == '-')
        return 0;
    if (value[at] == '+')
        ++at;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t length = 0;
    for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
        const int digit = value[at] - '0';
        // If one more digit would pass the int64 maximum, the value is pinned at the maximum.
        // Every later digit keeps it there, since the maximum is always above (kMax - digit) / 10.
        // Example: "  +12abc" gives 12.
        length = length > (kMax - digit) / 10 ? kMax : length * 10 + digit;
    }
    return length;
}

void CFormFields::AddField(CMacroContext* scope, std::string_view name, std::string_view value,
                           std::string_view rawBytes)
{
    // Example: Color=red and then color=blue leave values "color" = "red,blue", color"0 = "red",
    // color"1 = "blue", the same two occurrence keys in raw, and counts "color" = 2.
    const std::string folded = LowerCaseString(name);
    auto joined = values.find(folded);
    if (joined == values.end()) {
        values.emplace(folded, std::string(value));
    } else {
        joined->second += ',';
        joined->second.append(value);
    }
    int& count = counts[folded];
    // A macro is registered only for the first occurrence, only for a non-empty name, and only
    // when no macro of that name is already visible from scope. A field therefore cannot replace
    // an existing macro such as form.
    if (count == 0 && scope && !folded.empty() && !scope->FindMacro(std::string_view(folded)))
        scope->Register(folded, std::make_unique<CFormFieldMacro>(std::string(name), shared_from_this()));
    const std::string key = OccurrenceKey(folded, std::to_string(count));
    values.insert_or_assign(key, std::string(value));
    raw.insert_or_assign(key, std::string(rawBytes));
    ++count;
}

const std::string* CFormFields::Find(std::string_view name, const char* occurrence) const
{
    std::string key = LowerCaseString(name);
    // The occurrence is matched as text, so "1" finds color"1 but "01" finds nothing.
    if (occurrence)
        key = LowerCaseString(OccurrenceKey(key, occurrence));
    auto found = values.find(key);
    return found == values.end() ? nullptr : &found->second;
}

void ParseURLEncodedFields(CFormFields& fields, CMacroContext* scope, std::string_view text)
{
    ForEachFormPiece(text, "\r\n", [&](std::string_view name, std::string_view value) {
        // Names and values are URL-decoded. The raw bytes kept for form-saveas are the value as it
        // appeared in the text, still encoded.
        fields.AddField(scope, URLDecodeString(name), URLDecodeString(value), value);
    });
}

CForm::CForm(std::string query, const std::string* body)
    : m_query(std::move(query)), m_body(body), m_fields(std::make_shared<CFormFields>())
{
}

void CForm::Evaluate(CMacroContext* scope, CTextBuffer* out, const char** argv, int argc)
{
    // The flag is set before parsing, so the query and body are parsed at most once per form,
    // however often form is called.
    if (!m_parsed) {
        m_parsed = true;
        // The request's fields, within the form size limit, are not the
        // page's to pay for: a multipart form is parsed before the page.
        CUnbudgetedScope request;
        ParseURLEncodedFields(*m_fields, scope, m_query);
        if (m_body)
            ParseURLEncodedFields(*m_fields, scope, *m_body);
    }
    // Without arguments the call still parses the fields and registers their macros, but writes
    // nothing.
    if (argc < 1)
        return;
    if (const std::string* value = m_fields->Find(argv[0], argc >= 2 ? argv[1] : nullptr))
        out->Append(*value);
}

CMultipartForm::CMultipartForm(CMacroContext* scope, std::string query, WSocket& socket, std::string_view boundary,
                               std::int64_t contentLength)
    : CForm(std::move(query), nullptr)
{
    // Marked parsed because ReadParts adds the query fields itself. Without the mark, the first
    // form call would parse the query again and each query field would count twice.
    MarkParsed();
    ReadParts(scope, socket, boundary, contentLength);
}

void CMultipartForm::ReadParts(CMacroContext* scope, WSocket& socket, std::string_view boundary,
                               std::int64_t contentLength)
{
    CFormFields& fields = *Fields();
    // The query fields are added before the parts, so a name used in both has its query values at
    // the lower occurrence numbers.
    ParseURLEncodedFields(fields, scope, QueryText());
    m_bytesRead = ReadMultipartFields(fields, scope, boundary, contentLength,
                                      [&socket](char* into, int n) { return socket.Read(into, n); });
    // scope is dereferenced here, so a multipart form must be built with a non-null scope.
    scope->Register("form-saveas", std::make_unique<CFormSaveAsMacro>(Fields()));
}

std::int64_t ReadMultipartFields(CFormFields& fields, CMacroContext* scope, std::string_view boundary,
                                 std::int64_t length, const BodyPieceReader& read)
{
    CBodyLineReader reader(read, length);
    std::string line;
    std::string data;
    std::string name;
    std::string fileName;
    bool haveName = false;
    bool haveFileName = false;
    bool inPart = false;
    while (reader.ReadLine(line)) {
        const int kind = DelimiterKind(line, boundary, reader.AtEnd());
        if (kind == 0) {
            // Lines before the first delimiter (the preamble) are dropped because no part is open
            // yet.
            if (inPart)
                data += line;
            continue;
        }
        if (inPart && haveName) {
            // Only the line end just before the delimiter is removed; line ends inside the content
            // are kept.
            std::string_view content = StripLineEnd(data);
            // A part with a filename gives its file name as the field's value, while its content
            // goes only to raw for form-saveas. A part without a name adds nothing.
            fields.AddField(scope, name, haveFileName ? std::string_view(fileName) : content, content);
        }
        if (kind == 2)
            break;
        inPart = true;
        data.clear();
        name.clear();
        fileName.clear();
        haveName = haveFileName = false;
        // The part's header lines, up to an empty one.
        std::string headerName;
        std::string headerValue;
        while (reader.ReadLine(line)) {
            const std::string_view text = StripLineEnd(line);
            // The empty line ends the headers. If the body ends first, the outer ReadLine also
            // fails and the loop ends.
            if (text.empty())
                break;
            SplitHeaderLine(headerName, headerValue, text);
            if (!EqualsIgnoringCase(headerName, "content-disposition"))
                continue;
            const std::vector<DispositionToken> tokens = SplitDisposition(headerValue);
            const bool formData = std::any_of(tokens.begin(), tokens.end(),
                                              [](const DispositionToken& t) { return t.name == "form-data"; });
            // A Content-Disposition value without a form-data token is ignored. If several name
            // tokens appear, the last one wins.
            if (!formData)
                continue;
            for (const DispositionToken& token : tokens) {
                if (token.name == "name" && token.hasValue) {
                    name = token.value;
                    haveName = true;
                } else if (token.name == "filename" && token.hasValue) {
                    fileName = token.value;
                    haveFileName = true;
                }
            }
        }
    }
    // The epilogue after the closing delimiter is still part of the body.
    reader.Drain();
    // Drain has already read up to the length, so the count covers the whole body unless the
    // connection ended early.
    return reader.GetBytesRead();
}

void CFormFieldMacro::Evaluate(CMacroContext*, CTextBuffer* out, const char** argv, int argc)
{
    // The name is the field's as registered. The macro's first argument, when present, selects one
    // occurrence.
    if (const std::string* value = m_fields->Find(m_name, argc >= 1 ? argv[0] : nullptr))
        out->Append(*value);
}

void CEnumFormMacro::Evaluate(CMacroContext* scope, CTextBuffer* out, const char** argv, int argc)
{
    if (argc < 1 || !scope)
        return;
    std::string name;
    std::string value;
    // name and value are registered as references to the two locals, which are rewritten for each
    // piece before the template is expanded. The nested scope must not outlive this call.
    CMacroContext nested(scope);
    nested.Register("name", std::make_unique<CStringRefMacro>(&name));
    nested.Register("value", std::make_unique<CStringRefMacro>(&value));
    const std::string_view text = argv[0];
    auto expandPiece = [&](std::string_view pieceName, std::string_view pieceValue) {
        URLDecode(name, pieceName);
        URLDecode(value, pieceValue);
        nested.ExpandArgument(out, text);
    };
    // The pieces come straight from the query text and the body, in the order sent, not from the
    // field table.
    ForEachFormPiece(m_query, "", expandPiece);
    if (m_body)
        ForEachFormPiece(*m_body, "", expandPiece);
}

void RegisterFormMacros(WSocket& socket, CHTTPRequest& request)
{
    // The flag makes a second call do nothing, so the body is never read twice.
    if (request.RequestFlags & kFormMacrosRegistered)
        return;
    CMacroContext& scope = request.Scope;
    const std::string query = request.QueryText;
    const std::string_view method = request.Method;
    scope.Register("'enumform", std::make_unique<CConstantMacro>("'"));
    if (method == "GET") {
        scope.Register("form", std::make_unique<CForm>(query, nullptr));
        scope.Register("enumform", std::make_unique<CEnumFormMacro>(query, nullptr));
        scope.Register("form-content-encoding", std::make_unique<CConstantMacro>("GET"));
    } else if (method == "POST") {
        const CContentType type = ParseContentType(FindHeaderValue(request.HeaderText.View(), "content-type"));
        const std::int64_t length = ParseContentLength(FindHeaderValue(request.HeaderText.View(), "content-length"));
        // The size is checked before any byte is read; a body over the limit throws 413 here.
        if (EqualsIgnoringCase(type.type, kURLEncodedType)) {
            CheckBodySize(length, request.MaxFormBytes);
            ReadURLEncodedBody(socket, request, length);
            request.BodyBytesRead = static_cast<std::int64_t>(request.Body.size());
            // The form keeps a pointer to request.Body, so the request must outlive these macros.
            scope.Register("form", std::make_unique<CForm>(query, &request.Body));
            scope.Register("enumform", std::make_unique<CEnumFormMacro>(query, &request.Body));
            scope.Register("form-content-encoding", std::make_unique<CConstantMacro>(kURLEncodedType));
            // form-saveas is registered as an empty constant here because a URL-encoded body has
            // no uploaded parts.
            scope.Register("form-saveas", std::make_unique<CConstantMacro>(""));
        } else if (EqualsIgnoringCase(type.type, kMultipartType)) {
            CheckBodySize(length, request.MaxFormBytes);
            // The multipart body is read in full here, during registration, before the page runs.
            auto form = std::make_unique<CMultipartForm>(&scope, query, socket, type.boundary, length);
            request.BodyBytesRead = form->GetBytesRead();
            scope.Register("form", std::move(form));
            // The multipart body is not kept as text, so enumform lists only the query fields.
            scope.Register("enumform", std::make_unique<CEnumFormMacro>(query, nullptr));
            scope.Register("form-content-encoding", std::make_unique<CConstantMacro>(kMultipartType));
        }
    }
    // Set even for other methods or content types; those get no form, enumform,
    // form-content-encoding or form-saveas macro.
    request.RequestFlags |= kFormMacrosRegistered;
}

namespace {

constexpr const char* kSaveAsName = "form-saveas";
// The system error numbers form-saveas reports.
constexpr unsigned kErrorPathNotFound = 3;
constexpr unsigned kErrorAccessDenied = 5;
constexpr unsigned kErrorWriteFault = 29;
constexpr unsigned kErrorSharingViolation = 32;
constexpr unsigned kErrorDiskFull = 112;
// A saved upload is a document like any other: readable by all.
constexpr mode_t kSavedFileMode = 0644;

// Maps an errno value to the error number that form-saveas reports; any errno not listed maps to
// kErrorWriteFault.
unsigned SystemError(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
        return kErrorDiskFull;
    case EBUSY:
    case ETXTBSY:
        return kErrorSharingViolation;
    default:
        return kErrorWriteFault;
    }
}

enum class SaveResult { saved, busy, createFailed, writeFailed };

// Writes bytes to a new file beside path and renames it over path.
SaveResult SaveFile(const std::string& path, std::string_view bytes, int& error)
{
    const std::size_t slash = path.rfind('/');
    // The temporary file is created in the target's own directory, so rename replaces the target
    // within one file system. A path without '/' uses the current directory.
    std::string temporary = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    temporary += ".saveas-XXXXXX";
    // mkostemp replaces the XXXXXX with a unique suffix and opens the file exclusively, so
    // concurrent saves do not collide.
    const int handle = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (handle < 0) {
        error = errno;
        return SystemError(error) == kErrorSharingViolation ? SaveResult::busy : SaveResult::createFailed;
    }
    // mkostemp creates the file readable by its owner only; fchmod widens that before the rename.
    // fsync puts the bytes on disk before the name points at them.
    bool written = platform::WriteAll(handle, bytes) && ::fchmod(handle, kSavedFileMode) == 0 && ::fsync(handle) == 0;
    if (!written)
        error = errno;
    // A close failure is taken only when the earlier steps succeeded, so the first errno is the
    // one reported.
    if (::close(handle) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return SaveResult::writeFailed;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        // EBUSY and ETXTBSY at rename time give busy, which the caller retries; any other error is
        // reported at once.
        return SystemError(error) == kErrorSharingViolation ? SaveResult::busy : SaveResult::createFailed;
    }
    return SaveResult::saved;
}

} // namespace

void CFormSaveAsMacro::Evaluate(CMacroContext* scope, CTextBuffer* out, const char** argv, int argc)
{
    // Both the path and the field name must be non-empty; otherwise nothing happens and no error
    // is written.
    if (argc < 2 || !argv[0][0] || !argv[1][0])
        return;
    // The occurrence defaults to "0", the first. The whole key is folded, so the field name may be
    // in any case.
    const std::string key = LowerCaseString(OccurrenceKey(argv[1], argc >= 3 ? argv[2] : "0"));
    auto found = m_fields->raw.find(key);
    // Only keys in raw can be saved; a field not present writes nothing and reports no error.
    if (found == m_fields->raw.end())
        return;
    const std::string path = argv[0];
    for (int attempt = 1;; ++attempt) {
        int error = 0;
        switch (SaveFile(path, found->second, error)) {
        case SaveResult::saved:
            return;
        case SaveResult::writeFailed:
            MacroError(out, scope, kSaveAsName, SystemError(error), "Error writing data to file", 1);
            return;
        case SaveResult::createFailed:
            MacroError(out, scope, kSaveAsName, SystemError(error), "Error creating file", 1);
            return;
        case SaveResult::busy:
            // With 20 attempts and a 1000 ms wait between them, a target that stays busy fails
            // after 19 waits, about 19 seconds, with "File busy".
            if (attempt >= kSaveAsAttempts) {
                MacroError(out, scope, kSaveAsName, SystemError(error), "File busy", 1);
                return;
            }
            platform::SleepMs(kSaveAsRetryMs);
            break;
        }
    }
}
