// Feeds arbitrary text to the URL-encoded form reader, as a query string or
// a POST body reaches it, registering field macros in a scope of its own.
// Findings: sanitizer reports, and a field table that breaks the checks of
// form_field_checks.h.

#include "form_field_checks.h"
#include "macro/macro_context.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto fields = std::make_shared<CFormFields>();
    CMacroContext scope;
    ParseURLEncodedFields(*fields, &scope, text);
    CheckFormFields(*fields);
    return 0;
}
