#include "app/settings_sheet.h"
#include "app/shared/folder_check.h"

#include "app/kit/message_box.h"
#include "app/settings_pages.h"
#include "app/shared/qns_page.h"
#include "app/far_call.h"
#include "app/shared/remote_page.h"
#include "config/last_mod_stamp.h"
#include "config/registry_helpers.h"
#include "macro/named_strings.h"
#include "platform/remote_registry.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr const char* kBackup1 = "Software\\Tessaline\\Velmora001";
constexpr const char* kBackup2 = "Software\\Tessaline\\Velmora002";

std::string Area(std::string_view name) { return std::string(kProductKeyPath) + "\\" + std::string(name); }

QString SaveFailureText(const QString& why)
{
    return QStringLiteral("The settings could not be saved: %1.  Nothing was changed; "
                          "correct the problem and press OK again, or Cancel to discard the changes.")
        .arg(why);
}

constexpr const char* kMissingArea = "-";

// What a sheet checks before it saves: the write mark of every area it
// saves over, and the product key's own values it writes. Every write to
// the hive moves the marks of the keys above it, whichever program makes it
// (another sheet, velmora-reg set or import, the service, a far side's
// velmora-reg serve), so equal texts mean none of those areas was written.
// The product key's own mark is not used: LastMod there moves whenever a
// program starts, and the server's counters live below it; neither is saved
// over. The copy of LastMod in Velmora001 is added for a far side of an
// earlier release, which keeps no marks and is changed only by sheets.
// kErrorSuccess, or why it could not be read.
int ReadSaveMark(const platform::RegistryKey& root, std::vector<std::string>& mark)
{
    mark.clear();
    for (const char* area : {"HTTP", "ChatRoom", "HTTPProxy", "Users", "Groups", "Strings", "HTTPConf", "QNS"}) {
        platform::RegistryKey key;
        std::uint64_t written = 0;
        int status = root.Open(Area(area), key);
        if (status == platform::kErrorSuccess)
            status = key.QueryWriteMark(written);
        if (status == platform::kErrorFileNotFound || status == platform::kErrorNotSupported) {
            mark.push_back(status == platform::kErrorFileNotFound ? kMissingArea : "?");
            continue;
        }
        if (status != platform::kErrorSuccess)
            return status;
        mark.push_back(std::to_string(written));
    }
    platform::RegistryKey product;
    if (int status = root.Open(kProductKeyPath, product); status == platform::kErrorSuccess) {
        for (const char* name : {"InitMacro", "Workers", "Concurrency"}) {
            platform::RegistryValue value;
            status = product.QueryValue(name, value);
            if (status != platform::kErrorSuccess && status != platform::kErrorFileNotFound)
                return status;
            mark.push_back(std::to_string(value.type) + ':' + std::string(value.data.begin(), value.data.end()));
        }
    } else if (status != platform::kErrorFileNotFound) {
        return status;
    }
    platform::RegistryKey backup;
    std::uint32_t saved = 0;
    int status = root.Open(kBackup1, backup);
    if (status == platform::kErrorSuccess)
        status = backup.QueryDword(kLastModValueName, saved);
    if (status == platform::kErrorSuccess)
        mark.push_back(std::to_string(saved));
    else if (status != platform::kErrorFileNotFound && status != platform::kErrorUnsupportedType)
        return status;
    return platform::kErrorSuccess;
}

// A delete of a key that is not there is no failure.
bool DeleteTree(const platform::RegistryKey& root, const char* path)
{
    int result = root.DeleteTree(path);
    return result == platform::kErrorSuccess || result == platform::kErrorFileNotFound;
}

} // namespace

CSettingsSheet::CSettingsSheet(QWidget* parent, const platform::RegistryKey& root, const std::string& machine,
                               int initialPage)
    : m_work(std::make_unique<CSettingsWork>(root)),
      m_sheet(machine.empty() ? LoadQString(kSettingsCaptionId)
                              : LoadQString(kSettingsRemoteCaptionId).replace(QLatin1String("%s"),
                                                                                QString::fromStdString(machine)),
              parent, initialPage)
{
    m_work->machine = machine;
    m_work->local = machine.empty() && &root == &platform::RegistryKey::LocalMachine();
    m_sheet.setObjectName(QStringLiteral("settingsSheet"));
    // Folders typed on its pages are another machine's: not looked for here.
    m_sheet.setProperty(kFarMachineProperty, !m_work->local);
    m_sheet.SetAcceptHandler([this] {
        for (;;) {
            QString why;
            FarEnd ended = FarEnd::Answered;
            bool unsure = false;
            m_changedSinceLoad = false;
            if (SaveWaiting(why, ended, unsure))
                return true;
            if (m_changedSinceLoad && ended == FarEnd::Answered) {
                if (MayOverwrite())
                    continue;
                return false;
            }
            QString text = SaveFailureText(why);
            // A wait that ended without an answer: the first area that then
            // failed ("the HTTP settings cannot be written") is not why.
            if (ended != FarEnd::Answered)
                text = (unsure ? QStringLiteral("The settings may not have been saved on %1.")
                               : QStringLiteral("The settings were not saved on %1; nothing was changed there."))
                           .arg(QString::fromStdString(m_work->machine)) +
                       QStringLiteral("\n\n%1 The edits are kept: OK tries again.")
                           .arg(FarEndReason(ended, m_work->machine));
            if (ended != FarEnd::Answered && unsure) {
                text += QLatin1Char(' ') + FarUnsureNote(*m_work->root.Remote());
                m_mayHaveSaved = true;
            }
            VelmoraMessageBox(&m_sheet, text, kMbOk | kMbIconExclamation);
            return false;
        }
    });
}

CSettingsSheet::~CSettingsSheet() = default;

void CSettingsSheet::Load()
{
    const platform::RegistryKey& root = m_work->root;
    // Read before the areas and again after: a write that lands while they
    // load moves the marks, and they are loaded afresh. Loading itself
    // creates the keys of missing parts (an area's Users, say), which moves
    // them too, but only the first time.
    bool read = ReadSaveMark(root, m_markAtLoad) == platform::kErrorSuccess;
    bool steady = false;
    for (int pass = 0; pass < 3 && read && !steady; ++pass) {
        if (pass > 0) {
            auto fresh = std::make_unique<CSettingsWork>(root);
            fresh->machine = m_work->machine;
            fresh->local = m_work->local;
            m_work = std::move(fresh);
        }
        LoadAreas();
        std::vector<std::string> after;
        read = ReadSaveMark(root, after) == platform::kErrorSuccess;
        steady = read && after == m_markAtLoad;
        m_markAtLoad = std::move(after);
    }
    if (!read)
        LoadAreas();
    // Unread, or still moving after three reads: OK asks before it saves.
    m_markRead = steady;
}

void CSettingsSheet::LoadAreas()
{
    const platform::RegistryKey& root = m_work->root;
    // Without the default strings: the pages show those from the string
    // table, and a save writes back only what the registry held or a page
    // changed, not a copy of every default.
    m_work->http.Load(root, Area("HTTP"), 0);
    m_work->chat.Load(root, Area("ChatRoom"), 0);
    m_work->proxy.Open(root, Area("HTTPProxy"), 0);
    m_work->strings.LoadFromRegistry(root, Area("Strings"), 0);

    platform::RegistryKey product;
    if (root.Open(kProductKeyPath, product) == platform::kErrorSuccess) {
        RegQueryString(product, "InitMacro", m_work->initMacro);
        product.QueryDword("Workers", m_work->workers);
        product.QueryDword("Concurrency", m_work->concurrency);
        product.Close();
    }
    m_work->users.LoadFromKey(root, Area("Users"));
    m_work->groups.LoadFromKey(root, Area("Groups"));
    LoadQNSTableForEditing(m_work->qns, root, Area("QNS"));

    platform::RegistryKey probe;
    if (root.Open(Area("HTTPConf"), probe) == platform::kErrorSuccess) {
        m_work->webRemote.Open(root, Area("HTTPConf"), 1);
        probe.Close();
        m_work->haveHttpConf = true;
    }
}

void CSettingsSheet::AddStandardPages(const CSettingsPageVariant* variant)
{
    AddSettingsPages(m_sheet, *m_work, variant);
}

int CSettingsSheet::Run()
{
    if (m_sheet.DoModal() != kIdOk)
        return 0;
    return m_sheet.m_bRestart;
}

bool CSettingsSheet::LoadWaiting(QWidget* parent, FarEnd& ended)
{
    ended = FarEnd::Answered;
    platform::RemoteRegistry* far = m_work->root.Remote();
    if (!far) {
        Load();
        return true;
    }
    // An area a far machine did not send would show empty, and OK would
    // write that back over what it holds: no sheet without every area.
    // Answered means every area came, even when Give Up was pressed after
    // the last answer (the sheet then opens, and its OK opens the channel
    // again).
    CallFarMachine(
        parent, *far, QStringLiteral("Reading the settings"),
        [&] {
            far->Reconnect();
            Load();
            return 1;
        },
        &ended);
    return ended == FarEnd::Answered;
}

bool CSettingsSheet::SaveWaiting(QString& why, FarEnd& ended, bool& unsure)
{
    platform::RemoteRegistry* far = m_work->root.Remote();
    if (!far)
        return Save(why);
    // A far machine may stop answering: the next OK opens a broken channel
    // again, so the edits kept in the sheet reach the far machine once it
    // answers instead of being lost to Cancel.
    return CallFarMachine(
               &m_sheet, *far, QStringLiteral("Saving the settings"),
               [&] {
                   // A failed reopening leaves the channel broken: the save
                   // then reports the far machine's error.
                   far->Reconnect();
                   return Save(why) ? 1 : 0;
               },
               &ended, &unsure) != 0;
}

bool CSettingsSheet::Save(QString& why)
{
    const platform::RegistryKey& root = m_work->root;
    // On another machine's root this is the far side's transaction.
    platform::RegistryTransaction transaction(root);
    if (int status = transaction.Status()) {
        why = QString::fromStdString(platform::RegistryErrorText(status));
        return false;
    }
    // Every save writes the whole of each area, so one saved by another
    // window since Load would be lost without a word: OK asks first. Read
    // inside the transaction, which holds every other writer off (on a far
    // root the far side's), so no save slips in before the commit.
    {
        std::vector<std::string> now;
        if (const int status = ReadSaveMark(root, now); status != platform::kErrorSuccess) {
            why = QString::fromStdString(platform::RegistryErrorText(status));
            return false;
        }
        if (!m_markRead || now != m_markAtLoad) {
            m_changedSinceLoad = true;
            m_markNow = std::move(now);
            why = QStringLiteral("the settings were changed by another window or program since this sheet read "
                                 "them");
            return false;
        }
    }
    auto failed = [&why](const char* what) {
        why = QString::fromLatin1(what);
        return false;
    };
    // An area written by SaveToKey answers the registry's reason too.
    auto refused = [&why](const char* what, int status) {
        why = QStringLiteral("%1 (%2)").arg(QString::fromLatin1(what),
                                            QString::fromStdString(platform::RegistryErrorText(status)));
        return false;
    };

    // Velmora001 holds the configuration before this save, Velmora002 the one before that.
    if (!DeleteTree(root, kBackup2))
        return failed("the backup Velmora002 cannot be deleted");
    RegCopyKeyTree(root, kBackup1, root, kBackup2);
    if (!DeleteTree(root, kBackup1))
        return failed("the backup Velmora001 cannot be deleted");
    RegCopyKeyTree(root, kProductKeyPath, root, kBackup1);

    if (!m_work->http.Save(root, Area("HTTP")))
        return failed("the HTTP settings cannot be written");
    if (!m_work->chat.Save(root, Area("ChatRoom"))) {
        why = QStringLiteral("the chat-room settings cannot be written");
        if (!m_work->chat.GetSaveError().empty())
            why += QStringLiteral(" (%1)").arg(QString::fromStdString(m_work->chat.GetSaveError()));
        return false;
    }
    if (int status = m_work->proxy.SaveToKey(root, Area("HTTPProxy")))
        return refused("the proxy settings cannot be written", status);
    if (!m_work->users.Save(root, Area("Users")))
        return failed("the users cannot be written");
    if (!m_work->groups.Save(root, Area("Groups")))
        return failed("the groups cannot be written");
    if (!m_work->strings.SaveToRegistry(root, Area("Strings")))
        return failed("the strings cannot be written");
    if (m_work->haveHttpConf)
        if (int status = m_work->webRemote.SaveToKey(root, Area("HTTPConf")))
            return refused("the Web Remote settings cannot be written", status);
    platform::RegistryKey product;
    if (root.Open(kProductKeyPath, product) == platform::kErrorSuccess) {
        if (product.SetString("InitMacro", m_work->initMacro) != platform::kErrorSuccess ||
            product.SetDword("Workers", m_work->workers) != platform::kErrorSuccess ||
            product.SetDword("Concurrency", m_work->concurrency) != platform::kErrorSuccess)
            return failed("the engine settings cannot be written");
        product.Close();
    }
    if (!m_work->qns.Save(root, Area("QNS")))
        return failed("the QNS table cannot be written");

    // The stamp writes max(now, stored + 1), so a clock behind the stored
    // value still makes a change every reader sees.
    if (m_work->local && GlobalLastModStamp().IsOpen()) {
        GlobalLastModStamp().Touch();
    } else {
        CLastModStamp stamp;
        stamp.Open(root, kProductKeyPath, kLastModValueName);
    }

    if (int result = transaction.Commit()) {
        why = QString::fromStdString(platform::RegistryErrorText(result));
        return false;
    }
    return true;
}

bool CSettingsSheet::MayOverwrite()
{
    const QString where = m_work->machine.empty() ? QStringLiteral("this machine")
                                                 : QString::fromStdString(m_work->machine);
    // An OK given up on may have been saved there before the wait ended.
    QString text = m_mayHaveSaved ? QStringLiteral("The settings on %1 were changed after this sheet read them, by "
                                                   "another window or program or by this sheet's own OK that was "
                                                   "given up.")
                                  : QStringLiteral("The settings on %1 were changed by another window or program "
                                                   "after this sheet read them.");
    text = text.arg(where);
    // Only what the user can reach is named: not the backup keys.
    text += QStringLiteral("\n\nYes saves this sheet over them; what was changed since it opened is then lost.\n"
                           "No discards the edits made here and shows the settings as they are now.\nCancel goes "
                           "back to the sheet.");
    switch (VelmoraMessageBox(&m_sheet, text, kMbYesNoCancel | kMbIconExclamation)) {
    case kIdYes:
        // Over that change only: one made after this answer is asked about again.
        m_markRead = true;
        m_markAtLoad = m_markNow;
        return true;
    case kIdNo:
        m_reload = true;
        m_reloadPage = std::max(m_sheet.GetActiveIndex(), 0);
        m_reloadPlace = m_sheet.geometry();
        m_sheet.reject();
        return false;
    default:
        return false;
    }
}

int RunSettingsSheet(QWidget* parent, const platform::RegistryKey& root, const char* machine,
                     const CSettingsPageVariant* variant)
{
    // The strings scopes the Strings pages edit come from the macro
    // library's factory, which a host that starts no servers (the applet)
    // has not set: without it every nested sheet lacked its Strings page.
    InitMacroLibrary();
    int page = 0;
    QRect place;
    for (;;) {
        CSettingsSheet settings(parent, root, machine ? machine : "", page);
        FarEnd ended = FarEnd::Answered;
        if (!settings.LoadWaiting(parent, ended)) {
            ShowConnectFailure(parent, FarEndReason(ended, settings.Work().machine),
                               ended == FarEnd::GaveUp ? settings.Work().machine : std::string());
            return 0;
        }
        settings.AddStandardPages(variant);
        // Read again, the sheet opens where the user left it, on the same
        // page: not as a new window elsewhere on its first page.
        if (place.isValid())
            settings.Sheet().setGeometry(place);
        const int restart = settings.Run();
        if (!settings.ReloadAsked())
            return restart;
        page = settings.ReloadPage();
        place = settings.ReloadPlace();
    }
}
