#pragma once
// CServiceConfig: what every server has in common, read from one registry
// key per server and written back to it: ports and address, limits, the log
// file, the anonymous logon, the SSL key texts, the server's own access list,
// users, groups and named strings, and the init macro.
//
// Reloads run while other connections read the values, so the values live in
// an immutable snapshot (CServiceSettings): a load builds a new one and
// swaps the pointer under a small mutex; a reader takes a copy of the
// pointer (GetSettings) and keeps a consistent view for as long as it holds
// it, however many reloads happen meanwhile.
//
// The named strings are a CMacroScope made by the factory the macro library
// installs (config/macro_scope.h). Without a factory the configuration has no
// Strings scope: GetStrings() is null and everything else still loads and
// saves.

#include "config/group_map.h"
#include "config/reg_access_list.h"
#include "config/user_map.h"
#include "framework/event_lock.h"
#include "framework/snapshot.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "security/byte_block.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {
class Heap;
}

struct CServiceSettings {
    std::string logFile;
    std::uint32_t port = 80;
    std::uint32_t address = 0; // IPv4, network byte order; 0 = all
    std::uint32_t enabled = 1;
    std::uint32_t useDNS = 0;
    std::uint32_t maxUsers = 0; // 0 = no limit
    std::uint32_t connTimeout = 300;
    // Seconds for a whole request head, however slowly it trickles in; 0: none.
    std::uint32_t headerTimeout = 20;
    std::uint32_t useFibers = 0;
    std::uint32_t listeners = 8;
    std::string initMacro;
    std::uint32_t useNTAuthentication = 0;
    std::string ntDomain;
    std::string ntAnonUser;
    std::string ntAnonPassword;
    std::uint32_t useSSL = 0;
    std::uint32_t sslOnly = 0;
    std::uint32_t sslPort = 443;
    std::string privKey;
    std::string pubKey;
    std::string certReq;
    std::string signedCert;
    std::string administrator;
    CByteBlock privateKey;  // decoded privKey
    CByteBlock certificate; // decoded signedCert
    // Port or SSLPort was there but not a number: the server does not start
    // (never stored).
    bool portUnreadable = false;
    bool sslPortUnreadable = false;
};

// Where configuration events go: by default the server log once it is open,
// else a line on stderr. Tests install their own.
using ServiceConfigLogFunction = void (*)(const std::string& message);
void SetServiceConfigLogger(ServiceConfigLogFunction logger);

// The process's fibers-available flag, which new configurations take as the
// UseFibers default; 0 until engine start sets it.
void SetFibersAvailable(bool available);

class CServiceConfig {
public:
    CServiceConfig();
    CServiceConfig(const CServiceConfig& other);
    CServiceConfig& operator=(const CServiceConfig& other);
    virtual ~CServiceConfig();

    // Creates or opens root\subkey, keeps it and runs the first Load; 0 when
    // the key cannot be created or opened (nothing is loaded then).
    int Open(const platform::RegistryKey& root, std::string_view subkey, int keepStrings);

    // reload 0 is the first load: only it reads the values that need a
    // restart (see NeedsRestart), Enabled, InitMacro and the named strings.
    // A reload logs the anonymous account on again (see RefreshIfChanged).
    virtual void Load(int keepStrings, int reload);
    // Writes every value and list to key (not to the held key); returns 1,
    // or 0 when the registry refused a write.
    virtual int Save(const platform::RegistryKey& key);
    // 1 when a value that only a restart applies differs.
    virtual int NeedsRestart(const CServiceConfig& other) const;

    // Creates or opens root\subkey, deletes its values and saves into it as
    // one transaction. Returns 0 (kErrorSuccess), or the registry error that
    // stopped it; nothing of the save stays then.
    int SaveToKey(const platform::RegistryKey& root, std::string_view subkey);
    // Reloads (Load(1, 1)) when the change stamp reports a change after the
    // last load, and logs the anonymous user on again: in the background
    // while a token is held (connections go on with it until the new one is
    // ready, and after it when the new one cannot be logged on), or, when
    // none is, before the settings naming the account are published
    // (connections wait for it rather than run as the server).
    void RefreshIfChanged();
    // Drops the token held; logs NTAnonUser on when NT authentication is on
    // and the name is not empty. A failure leaves no token and is reported.
    void LogonAnonymousUser();

    std::shared_ptr<const CServiceSettings> GetSettings() const;
    platform::LogonTokenPtr GetAnonymousToken() const;
    const platform::RegistryKey& GetKey() const { return m_key; }
    CRegAccessList& GetAccessList() { return m_accessList; }
    CUserMap& GetUsers() { return m_users; }
    CGroupMap& GetGroups() { return m_groups; }
    CMacroScope* GetStrings() const { return m_strings.get(); }
    CEventLock& GetLock() { return m_lock; }
    std::uint64_t GetLoadTick() const { return m_loadTick.load(); }

protected:
    // Publishes settings as the current snapshot.
    void SetSettings(std::shared_ptr<const CServiceSettings> settings);

private:
    void CopyFrom(const CServiceConfig& other);
    void LogonAnonymousUser(const CServiceSettings& s);
    // LogonAnonymousUser without waiting: the token held stays until the
    // logon on a logon thread replaces it (a later logon's result wins).
    void LogonAnonymousUserLater(const CServiceSettings& s);

    CSnapshot<CServiceSettings> m_settings;
    CRegAccessList m_accessList;
    std::unique_ptr<CMacroScope> m_strings;
    CUserMap m_users;
    CGroupMap m_groups;
    // The anonymous token, shared with a logon that finishes in the
    // background after this configuration may be gone.
    struct AnonymousLogon {
        std::mutex lock; // guards the two below
        platform::LogonTokenPtr token;
        std::uint64_t generation = 0; // of the last logon begun
    };
    static std::shared_ptr<AnonymousLogon> NewAnonymousLogon();
    // Keeps token as the anonymous one when the logon of generation (the
    // latest) gave one; a failure is reported and leaves the token held.
    static void SettleAnonymousLogon(AnonymousLogon& slot, std::uint64_t generation, const std::string& user,
                                     int result, platform::LogonTokenPtr token);
    std::shared_ptr<AnonymousLogon> m_anonymous = NewAnonymousLogon();
    platform::RegistryKey m_key;
    std::atomic<std::uint64_t> m_loadTick{0};
    platform::Heap* m_heap;
    CEventLock m_lock;
};
