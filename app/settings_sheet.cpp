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

#include <QStringList>

#include <algorithm>
#include <iterator>
#include <set>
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

// The areas a sheet saves, each on its own: the keys below the product key,
// then the product key's own values. What one sheet changed is written over
// the hive as it is at OK; every other area is left as the hive has it.
struct SheetArea {
    const char* name;
    // Where the user edits it, for the question.
    const char* where;
};
constexpr SheetArea kKeyAreas[] = {
    {"HTTP", "the HTTP settings (Servers page, HTTP Servers)"},
    {"ChatRoom", "the chat-room settings (Servers page, ChatRooms)"},
    {"HTTPProxy", "the proxy settings (Servers page, HTTP Proxy)"},
    {"Users", "the Users page"},
    {"Groups", "the Groups page"},
    {"Strings", "the Strings page"},
    {"HTTPConf", "the Web Remote page"},
    {"QNS", "the QNS page"},
};
constexpr SheetArea kValueAreas[] = {
    {"InitMacro", "the Macros page"},
    {"Workers", "the Performance page (Worker threads)"},
    {"Concurrency", "the Performance page (Concurrency)"},
};
constexpr std::size_t kKeyAreaCount = std::size(kKeyAreas);
constexpr std::size_t kAreaCount = kKeyAreaCount + std::size(kValueAreas);
// After the areas' marks: the copy of LastMod in Velmora001.
constexpr std::size_t kBackupMark = kAreaCount;

// Where a sheet saves its working objects to see what they would write:
// inside a transaction that is always rolled back, so no other program
// ever sees it.
constexpr const char* kScratchKey = "Software\\Tessaline\\Velmora.sheet";

// What a sheet checks before it saves: the write mark of every area it
// may save over, one entry per area in the order above, and the copy of
// LastMod in Velmora001. Every write to the hive moves the marks of the
// keys above it, whichever program makes it (another sheet, velmora-reg set
// or import, the service, a far side's velmora-reg serve), so an equal text
// means that area was not written. The product key's own mark is not used:
// LastMod there moves whenever a program starts, and the server's counters
// live below it; neither is saved over. Every sheet that saves rotates the
// backups, so a moved Velmora001 says a sheet saved (and stands for the
// marks of a far side of an earlier release, which keeps none).
// kErrorSuccess, or why it could not be read.
int ReadSaveMark(const platform::RegistryKey& root, std::vector<std::string>& mark)
{
    mark.clear();
    for (const SheetArea& area : kKeyAreas) {
        platform::RegistryKey key;
        std::uint64_t written = 0;
        int status = root.Open(Area(area.name), key);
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
        for (const SheetArea& area : kValueAreas) {
            platform::RegistryValue value;
            status = product.QueryValue(area.name, value);
            if (status != platform::kErrorSuccess && status != platform::kErrorFileNotFound)
                return status;
            mark.push_back(std::to_string(value.type) + ':' + std::string(value.data.begin(), value.data.end()));
        }
    } else if (status == platform::kErrorFileNotFound) {
        mark.insert(mark.end(), std::size(kValueAreas), kMissingArea);
    } else {
        return status;
    }
    platform::RegistryKey backup;
    std::uint32_t saved = 0;
    int status = root.Open(kBackup1, backup);
    if (status == platform::kErrorSuccess)
        status = backup.QueryDword(kLastModValueName, saved);
    if (status == platform::kErrorSuccess)
        mark.push_back(std::to_string(saved));
    else if (status == platform::kErrorFileNotFound || status == platform::kErrorUnsupportedType)
        mark.push_back(kMissingArea);
    else
        return status;
    return platform::kErrorSuccess;
}

// Every key and value of a tree, by its path below the tree's top.
void DumpTree(const platform::RegistryKey& key, const std::string& at, std::map<std::string, std::string>& into)
{
    into[at + "\\"];
    std::string name;
    platform::RegistryValue value;
    for (std::uint32_t index = 0; key.EnumValue(index, name, value) == platform::kErrorSuccess; ++index)
        into[at + "\\:" + name] = std::to_string(value.type) + ':' + std::string(value.data.begin(), value.data.end());
    std::vector<std::string> subkeys;
    for (std::uint32_t index = 0; key.EnumKey(index, name) == platform::kErrorSuccess; ++index)
        subkeys.push_back(name);
    for (const std::string& subkey : subkeys) {
        platform::RegistryKey child;
        if (key.Open(subkey, child) == platform::kErrorSuccess)
            DumpTree(child, at + "\\" + subkey, into);
    }
}

// The names at the top of an area (a user, a key) whose trees differ.
std::vector<std::string> DifferingNames(const std::map<std::string, std::string>& one,
                                        const std::map<std::string, std::string>& other)
{
    std::set<std::string> names;
    auto top = [&names](const std::string& path) {
        // Not a key or value (an area that could not be saved).
        if (path.empty() || path[0] != '\\')
            return;
        std::string name = path.substr(1, path.find('\\', 1) - 1);
        if (!name.empty() && name[0] == ':')
            name.erase(0, 1);
        if (!name.empty())
            names.insert(name);
    };
    for (const auto& [path, data] : one) {
        auto found = other.find(path);
        if (found == other.end() || found->second != data)
            top(path);
    }
    for (const auto& [path, data] : other)
        if (!one.count(path))
            top(path);
    return {names.begin(), names.end()};
}

// Saves key area index of work to root\path; empty, or why it failed.
QString SaveArea(CSettingsWork& work, std::size_t index, const platform::RegistryKey& root, const std::string& path)
{
    // An area written by SaveToKey answers the registry's reason too.
    auto refused = [](const char* what, int status) {
        return QStringLiteral("%1 (%2)").arg(QString::fromLatin1(what),
                                            QString::fromStdString(platform::RegistryErrorText(status)));
    };
    switch (index) {
    case 0:
        return work.http.Save(root, path) ? QString() : QStringLiteral("the HTTP settings cannot be written");
    case 1:
        if (!work.chat.Save(root, path)) {
            QString why = QStringLiteral("the chat-room settings cannot be written");
            if (!work.chat.GetSaveError().empty())
                why += QStringLiteral(" (%1)").arg(QString::fromStdString(work.chat.GetSaveError()));
            return why;
        }
        return {};
    case 2:
        if (int status = work.proxy.SaveToKey(root, path))
            return refused("the proxy settings cannot be written", status);
        return {};
    case 3:
        return work.users.Save(root, path) ? QString() : QStringLiteral("the users cannot be written");
    case 4:
        return work.groups.Save(root, path) ? QString() : QStringLiteral("the groups cannot be written");
    case 5:
        return work.strings.SaveToRegistry(root, path) ? QString() : QStringLiteral("the strings cannot be written");
    case 6:
        if (!work.haveHttpConf)
            return {};
        if (int status = work.webRemote.SaveToKey(root, path))
            return refused("the Web Remote settings cannot be written", status);
        return {};
    default:
        return work.qns.Save(root, path) ? QString() : QStringLiteral("the QNS table cannot be written");
    }
}

// What each key area of work would write: saved under the scratch key of
// this machine's hive and read back, then rolled back. The saves are the
// real ones, so an area compares equal exactly when a save would write
// the same. They write only what the working objects hold: the scratch
// transaction holds every writer of this hive, so no call in it may wait on
// a far machine, and one that tries is refused. False when the hive took no
// transaction, or a save wanted the far machine (then what it would write
// is not known).
bool WouldWrite(CSettingsWork& work, std::vector<std::map<std::string, std::string>>& trees)
{
    trees.assign(kKeyAreaCount, {});
    const platform::FarCallsRefused localOnly;
    // Never committed.
    platform::RegistryTransaction scratch;
    if (scratch.Status() != platform::kErrorSuccess)
        return false;
    const platform::RegistryKey& local = platform::RegistryKey::LocalMachine();
    local.DeleteTree(kScratchKey);
    for (std::size_t index = 0; index < kKeyAreaCount; ++index) {
        const std::string path = std::string(kScratchKey) + "\\" + kKeyAreas[index].name;
        platform::RegistryKey key;
        // One that cannot be saved is tried for real, which says why.
        if (const QString why = SaveArea(work, index, local, path); !why.isEmpty())
            trees[index]["failed"] = why.toStdString();
        else if (local.Open(path, key) == platform::kErrorSuccess)
            DumpTree(key, "", trees[index]);
    }
    return !localOnly.Refused();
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
    m_haveLoaded = WouldWrite(*m_work, m_loaded);
    m_initMacroLoaded = m_work->initMacro;
    m_workersLoaded = m_work->workers;
    m_concurrencyLoaded = m_work->concurrency;
}

bool CSettingsSheet::FindChanges()
{
    // Unknown what would be written: every key area counts as changed.
    m_changed.assign(kAreaCount, true);
    m_changedNames.assign(kAreaCount, {});
    std::vector<std::map<std::string, std::string>> now;
    if (m_haveLoaded && WouldWrite(*m_work, now)) {
        for (std::size_t index = 0; index < kKeyAreaCount; ++index) {
            // One that cannot be saved counts as changed: its save says why.
            m_changed[index] = now[index] != m_loaded[index] || now[index].count("failed") != 0;
            m_changedNames[index] = DifferingNames(m_loaded[index], now[index]);
        }
    }
    m_changed[kKeyAreaCount] = m_work->initMacro != m_initMacroLoaded;
    m_changed[kKeyAreaCount + 1] = m_work->workers != m_workersLoaded;
    m_changed[kKeyAreaCount + 2] = m_work->concurrency != m_concurrencyLoaded;
    return std::find(m_changed.begin(), m_changed.end(), true) != m_changed.end();
}

void CSettingsSheet::LoadAreas()
{
    const platform::RegistryKey& root = m_work->root;
    // The loaders' own transactions would hold this machine's hive across
    // every far read.
    platform::FarKeysOnly farOnly(root);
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
    // Nothing to write: nothing to ask about either, and the sheet closes.
    // Found from the working objects alone, with no far call: it holds this
    // machine's hive while it runs.
    if (!FindChanges())
        return true;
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
    // Not told what changed: every area is saved.
    if (m_changed.size() != kAreaCount)
        m_changed.assign(kAreaCount, true);
    // On another machine's root this is the far side's transaction.
    platform::RegistryTransaction transaction(root);
    if (int status = transaction.Status()) {
        why = QString::fromStdString(platform::RegistryErrorText(status));
        return false;
    }
    // Each area is written whole, so one that another window saved since
    // Load and this sheet changed too would be lost without a word: OK asks
    // first. Read inside the transaction, which holds every other writer
    // off (on a far root the far side's), so no save slips in before the
    // commit.
    {
        std::vector<std::string> now;
        if (const int status = ReadSaveMark(root, now); status != platform::kErrorSuccess) {
            why = QString::fromStdString(platform::RegistryErrorText(status));
            return false;
        }
        const bool known = m_markRead && m_markAtLoad.size() == now.size();
        const bool sheetSaved = !known || now[kBackupMark] != m_markAtLoad[kBackupMark];
        m_conflicts.clear();
        for (std::size_t index = 0; index < kAreaCount; ++index)
            if (m_changed[index] &&
                (!known || now[index] != m_markAtLoad[index] || (now[index] == "?" && sheetSaved)))
                m_conflicts.push_back(index);
        if (!m_conflicts.empty()) {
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

    // Velmora001 holds the configuration before this save, Velmora002 the one before that.
    if (!DeleteTree(root, kBackup2))
        return failed("the backup Velmora002 cannot be deleted");
    RegCopyKeyTree(root, kBackup1, root, kBackup2);
    if (!DeleteTree(root, kBackup1))
        return failed("the backup Velmora001 cannot be deleted");
    RegCopyKeyTree(root, kProductKeyPath, root, kBackup1);

    for (std::size_t index = 0; index < kKeyAreaCount; ++index) {
        if (!m_changed[index])
            continue;
        why = SaveArea(*m_work, index, root, Area(kKeyAreas[index].name));
        if (!why.isEmpty())
            return false;
    }
    platform::RegistryKey product;
    if (root.Open(kProductKeyPath, product) == platform::kErrorSuccess) {
        const std::size_t values = kKeyAreaCount;
        if ((m_changed[values] && product.SetString("InitMacro", m_work->initMacro) != platform::kErrorSuccess) ||
            (m_changed[values + 1] && product.SetDword("Workers", m_work->workers) != platform::kErrorSuccess) ||
            (m_changed[values + 2] && product.SetDword("Concurrency", m_work->concurrency) != platform::kErrorSuccess))
            return failed("the engine settings cannot be written");
        product.Close();
    }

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
    // Who, as far as the hive tells: every sheet's save rotates the backups,
    // other writers (velmora-reg, say) do not.
    const bool known = m_markRead && m_markAtLoad.size() == m_markNow.size();
    QString who = !known ? QStringLiteral("another window or program")
                  : m_markNow[kBackupMark] != m_markAtLoad[kBackupMark]
                      ? QStringLiteral("another settings window")
                      : QStringLiteral("a program other than a settings window (velmora-reg, say)");
    // An OK given up on may have been saved there before the wait ended.
    if (m_mayHaveSaved)
        who += QStringLiteral(" or by this sheet's own OK that was given up");
    QString areas;
    for (std::size_t index : m_conflicts) {
        const SheetArea& area = index < kKeyAreaCount ? kKeyAreas[index] : kValueAreas[index - kKeyAreaCount];
        areas += QStringLiteral("\n    ") + QString::fromLatin1(area.where);
        QStringList names;
        if (index < m_changedNames.size())
            for (const std::string& name : m_changedNames[index])
                names << QString::fromStdString(name);
        if (!names.isEmpty())
            areas += QStringLiteral(": ") + names.join(QStringLiteral(", "));
    }
    QString text = QStringLiteral("The settings on %1 were changed by %2 after this sheet read them, where this "
                                  "sheet changed them too:\n%3")
                       .arg(where, who, areas);
    // Only what the user can reach is named: not the backup keys.
    text += QStringLiteral("\n\nYes saves this sheet's edits there; what was changed there since it opened is then "
                           "lost. Changes elsewhere stay as they are.\nNo discards the edits made here and shows the "
                           "settings as they are now.\nCancel goes back to the sheet.");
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
            ShowConnectFailure(parent, settings.Work().machine, FarEndCause(ended, settings.Work().machine),
                               ended == FarEnd::GaveUp);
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
