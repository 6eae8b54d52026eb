#pragma once
// The settings sheet: every configuration area of one machine's registry
// loaded into working objects, shown on one CPropertySheetPlus, and on OK
// written back: the backups Velmora001 and Velmora002 rotated, every area
// saved and LastMod touched, all in one registry transaction. A save that
// fails rolls everything back, says why in a message box and leaves the
// sheet open with every edit in place; Cancel writes nothing.
//
// OK writes only the areas this sheet changed, over the hive as it is then:
// what another window (or machine) saved meanwhile in other areas stays.
// Where both changed one area, OK names it and asks, and offers to reload;
// an OK with nothing changed writes nothing.
//
// RunSettingsSheet is the one call the main window and the Remote page
// make. CSettingsSheet is the same in steps, for the applet's own page list
// and for tests.

#include "app/kit/property_sheet_plus.h"
#include "config/chat_config.h"
#include "config/group_map.h"
#include "config/http_global_config.h"
#include "config/http_server_config.h"
#include "config/qns_config.h"
#include "config/user_map.h"
#include "macro/macro_context.h"
#include "platform/registry.h"
#include "proxy/proxy_settings.h"

#include <QRect>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct CSettingsPageVariant;
enum class FarEnd;

inline constexpr unsigned kSettingsCaptionId = 2048;       // "Server Settings"
inline constexpr unsigned kSettingsRemoteCaptionId = 2065; // "Server Settings on %s"

// The working objects of one run; pages edit them, nothing else does.
struct CSettingsWork {
    explicit CSettingsWork(const platform::RegistryKey& root) : root(root) {}

    const platform::RegistryKey& root;
    // Empty for the local machine.
    std::string machine;
    // The local machine's HKEY_LOCAL_MACHINE (remote and web-remote pages only then).
    bool local = true;

    // Held by the Servers page.
    CHTTPGlobalConfig http;
    CChatGlobalConfig chat;
    CHTTPProxySettings proxy;
    // Strings and Macros pages.
    CMacroContext strings;
    std::string initMacro;
    // Performance page.
    std::uint32_t workers = 0;
    std::uint32_t concurrency = 0;
    // Users, Groups and QNS pages.
    CUserMap users;
    CGroupMap groups;
    CQNSConfig qns;
    // Web Remote page, only when the HTTPConf key existed at load.
    bool haveHttpConf = false;
    CHTTPServerConfig webRemote;
};

class CSettingsSheet {
public:
    // machine: empty for the local machine (root is then LocalMachine()).
    // initialPage: the page shown first.
    CSettingsSheet(QWidget* parent, const platform::RegistryKey& root, const std::string& machine = {},
                   int initialPage = 0);
    ~CSettingsSheet();

    // Loads every area; a failure leaves that area empty or at its defaults.
    void Load();
    // Load, on another machine's root off the window's thread with the far
    // call's box over parent; false (and how it ended) when the far machine
    // did not send every area.
    bool LoadWaiting(QWidget* parent, FarEnd& ended);
    // Adds the pages that exist, in the designed order, or in variant's.
    void AddStandardPages(const CSettingsPageVariant* variant = nullptr);
    // Runs the sheet; the restart flag after OK (the save is part of OK),
    // 0 after Cancel.
    int Run();

    // Which areas the working objects now differ in from what Load read;
    // false when none does (OK then writes nothing). No far call: it holds
    // this machine's hive while it compares.
    bool FindChanges();
    // The OK step: rotate the backups, save the areas FindChanges found,
    // touch LastMod, as one transaction. False with why when anything failed
    // (then nothing was written).
    bool Save(QString& why);

    CPropertySheetPlus& Sheet() { return m_sheet; }
    CSettingsWork& Work() { return *m_work; }
    // The user chose to drop this sheet's edits and read the settings
    // again: the sheet was closed without saving.
    bool ReloadAsked() const { return m_reload; }
    // Where the sheet was when the user chose that: its page and place, so
    // the sheet read again opens as the same window did.
    int ReloadPage() const { return m_reloadPage; }
    const QRect& ReloadPlace() const { return m_reloadPlace; }

private:
    // Save, on another machine's root off the window's thread (see there).
    bool SaveWaiting(QString& why, FarEnd& ended, bool& unsure);

    // Asks whether OK may save over what another window saved since Load in
    // the areas this sheet changed too: true to go ahead; false to go back
    // to the sheet, or when the user chose to read the settings again (the
    // sheet is then closed).
    bool MayOverwrite();

    // Loads every area into m_work.
    void LoadAreas();

    // Replaced whole when Load reads the areas again.
    std::unique_ptr<CSettingsWork> m_work;
    CPropertySheetPlus m_sheet;
    // What the areas' marks were as Load found them (unread: OK asks), or
    // as they were when the user chose to save over a later change.
    bool m_markRead = false;
    std::vector<std::string> m_markAtLoad;
    // Save found them moved (to m_markNow) in the areas listed in
    // m_conflicts, and wrote nothing.
    bool m_changedSinceLoad = false;
    std::vector<std::string> m_markNow;
    std::vector<std::size_t> m_conflicts;
    // What the working objects would write, as Load read them (unknown
    // when the hive took no scratch save), and Workers and the like then.
    bool m_haveLoaded = false;
    std::vector<std::map<std::string, std::string>> m_loaded;
    std::string m_initMacroLoaded;
    std::uint32_t m_workersLoaded = 0;
    std::uint32_t m_concurrencyLoaded = 0;
    // Per area, whether this sheet changed it, and the names (users, keys)
    // it changed there.
    std::vector<bool> m_changed;
    std::vector<std::vector<std::string>> m_changedNames;
    bool m_reload = false;
    int m_reloadPage = 0;
    QRect m_reloadPlace;
    // A save given up on may have been carried out before the wait ended.
    bool m_mayHaveSaved = false;
};

// variant: the applet's page list (null: the application's); it outlives the call.
int RunSettingsSheet(QWidget* parent, const platform::RegistryKey& root, const char* machine,
                     const CSettingsPageVariant* variant = nullptr);
