/*
 * Adapts a configured service's settings to the server framework. Listen settings, client limits,
 * the connection token and secure-socket material are each read from one settings snapshot per
 * call. Macro work goes through the strings object only when it is a CMacroContext. PrepareStart
 * logs on the anonymous user, parents the user and group maps to the global ones, and registers
 * stat macros while the scope is still writable.
 */
#include "macro/configured_server.h"

#include "config/global_maps.h"
#include "config/registry_helpers.h"
#include "framework/server_log.h"
#include "framework/text_buffer.h"
#include "macro/macro_context.h"
#include "macro/stat_macros.h"
#include "platform/eventlog.h"

// The log-file name is expanded into a buffer of this size at first.
constexpr int kLogNameCapacity = 260;
// The init macro's output is dropped; it is expanded only for its effects.
constexpr int kInitMacroCapacity = 1024;

// Null when the strings object is not a CMacroContext, so every caller here checks before use.
CMacroContext* CConfiguredServer::GetMacroScope() const { return dynamic_cast<CMacroContext*>(GetStrings()); }

CServerListenSettings CConfiguredServer::GetListenSettings() const
{
    // One snapshot per call, so every field comes from the same configuration even if SetSettings
    // replaces it meanwhile.
    std::shared_ptr<const CServiceSettings> s = GetSettings();
    CServerListenSettings out;
    out.port = s->port;
    out.sslPort = s->sslPort;
    out.address = s->address;
    out.maxUsers = s->maxUsers;
    out.connTimeout = s->connTimeout;
    out.useFibers = s->useFibers;
    out.listeners = s->listeners;
    out.useSSL = s->useSSL != 0;
    out.sslOnly = s->sslOnly != 0;
    out.portUnreadable = s->portUnreadable;
    out.sslPortUnreadable = s->sslPortUnreadable;
    out.source = ConfigKeyName(GetKey());
    return out;
}

void CConfiguredServer::RefreshConfiguration() { RefreshIfChanged(); }

// A header timeout of 0 turns off the counting of connections that have sent nothing yet.
bool CConfiguredServer::CountsSilentConnections() const { return GetSettings()->headerTimeout != 0; }

CClientLimits CConfiguredServer::GetClientLimits() const
{
    std::shared_ptr<const CServiceSettings> s = GetSettings();
    return {s->connTimeout, s->headerTimeout};
}

platform::LogonTokenPtr CConfiguredServer::GetConnectionToken()
{
    std::shared_ptr<const CServiceSettings> s = GetSettings();
    // No token unless NT authentication is on and an anonymous user is named.
    if (!s->useNTAuthentication || s->ntAnonUser.empty())
        return nullptr;
    return GetAnonymousToken();
}

bool CConfiguredServer::NeedsConnectionAccount() const
{
    std::shared_ptr<const CServiceSettings> s = GetSettings();
    return s->useNTAuthentication && !s->ntAnonUser.empty();
}

void CConfiguredServer::PrepareSecure(WSocket& socket)
{
    std::shared_ptr<const CServiceSettings> s = GetSettings();
    socket.SetCertificate(s->certificate);
    socket.SetPrivateKey(s->privateKey);
}

void CConfiguredServer::PrepareStart()
{
    LogonAnonymousUser();
    GetUsers().SetParent(&GlobalUsers());
    GetGroups().SetParent(&GlobalGroups());
    // A read-only scope is skipped, for example one that CHTTPServer::PrepareStart has locked and
    // Stop has not yet unlocked.
    if (CMacroContext* scope = GetMacroScope(); scope && !scope->IsReadOnly())
        RegisterServerStatMacros(*scope, GetStats());
}

void CConfiguredServer::RunInitMacro(CMacroContext& scope, std::uint32_t event, std::string_view where)
{
    // The string is copied because the settings snapshot returned here is released at the end of
    // this statement.
    std::string initMacro = GetSettings()->initMacro;
    if (initMacro.empty())
        return;
    CTextBuffer scratch(kInitMacroCapacity, kInitMacroCapacity);
    // A failing init macro is logged under the caller's event and location, and start goes on.
    try {
        scope.Expand(&scratch, initMacro);
    } catch (...) {
        LogMessage(platform::kEventTypeError, event, {where});
    }
}

void CConfiguredServer::ClearUseFibers()
{
    std::shared_ptr<const CServiceSettings> s = GetSettings();
    if (!s->useFibers)
        return;
    // Copy and replace, so readers holding the old snapshot never see it change.
    auto copy = std::make_shared<CServiceSettings>(*s);
    copy->useFibers = 0;
    SetSettings(std::move(copy));
}

std::string CConfiguredServer::GetLogFileText() const { return GetSettings()->logFile; }

bool CConfiguredServer::HasLogFile() const { return !GetSettings()->logFile.empty(); }

std::string CConfiguredServer::ExpandLogFileText(const std::string& text)
{
    CMacroContext* scope = GetMacroScope();
    // Without a macro scope the name is used exactly as configured.
    if (!scope)
        return text;
    CTextBuffer out(kLogNameCapacity);
    scope->Expand(&out, text);
    return out.ToString();
}
