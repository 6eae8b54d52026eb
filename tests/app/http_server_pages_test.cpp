// The HTTP servers page, a server's own sheet and its General and Logging
// pages, worked through their widgets: the designed messages word for word,
// the restart mark exactly when a server could not take the change
// otherwise, and the server list left as the sheet's result says.

#include "app/http/http_general_page.h"
#include "app/http/http_servers_page.h"
#include "app/http/logging_page.h"
#include "app/kit/spin_button.h"
#include "config/config_fixture.h"
#include "config/config_lists.h"
#include "config/http_server_config.h"
#include "macro/named_strings.h"
#include "page_harness.h"

#include <QCheckBox>
#include <QPlainTextEdit>

#include <cstdlib>
#include <filesystem>

namespace {

constexpr std::uint32_t kLoopback = 0x0100007F;   // 127.0.0.1
constexpr std::uint32_t kIntranet = 0x0201A8C0;   // 192.168.1.2
// Two range messages because the port edit (1000) accepts 1 to 65535 while other edits accept 0 to
// 65535. So "-1" and "70000" typed into the port get kPortRange, while "-5" in 1002 and "65536" in
// 1003 get kRange.
const char* const kRange = "Please enter an integer between 0 and 65535.";
const char* const kPortRange = "Please enter an integer between 1 and 65535.";
// Compared word for word with EXPECT_EQ, so the double spaces between sentences are part of what
// the page must show.
const char* const kNoFolder =
    "The root directory \"/no/such/folder\" does not exist.  Please enter an existing folder.";
// Expected when the typed port and the server's address both match another server in the list. A
// matching port alone is not enough, as the 8080 case shows.
const char* const kPortTaken = "Another service is assigned to this port and address.  Each service must have a unique "
                               "port and address.  Please choose a different port or address.";
// Expected when another server in the list has the same log file. The logging cases show that the
// comparison ignores letter case.
const char* const kLogTaken =
    "Another service already has this log file.  Only one service can use a given log file.";

// Builds fresh settings objects from copies of the current ones, changes only the named fields and
// sets them back, so every other field keeps its value. logFile defaults to empty, so a call
// without it clears any log file the server had.
void SetServer(CHTTPServerConfig& config, std::uint32_t port, std::uint32_t address, const std::string& description,
               const std::string& logFile = {})
{
    auto service = std::make_shared<CServiceSettings>(*config.GetSettings());
    service->port = port;
    service->address = address;
    service->logFile = logFile;
    config.SetSettings(service);
    auto http = std::make_shared<CHTTPSettings>(*config.GetHTTPSettings());
    http->description = description;
    config.SetHTTPSettings(http);
}

// The test's own state folder: a new server's default document root is its
// www, made or left out by the test.
struct StateFolder {
    // dir is constructed before this body runs, so dir.Path() is ready here. Without withRoot no
    // www exists, and a new server's default document root points at a folder that is not there.
    explicit StateFolder(bool withRoot)
    {
        if (withRoot)
            std::filesystem::create_directory(dir / "www");
        ::setenv("VELMORA_HOME", dir.Path().c_str(), 1);
    }
    // The variable is unset before dir is destroyed, because member destructors run after this
    // body. Later tests then do not read a state folder that belongs to this one.
    ~StateFolder() { ::unsetenv("VELMORA_HOME"); }
    TempDirectory dir;
};

// Runs a sheet of the one page made by make; step works the shown page and
// presses OK; a refused OK is cancelled after the step.
struct Outcome {
    // result is DoModal's return. shown is the message boxes in the order they appeared. restart
    // copies the sheet's m_bRestart. focusId is the "controlId" property of the focused widget
    // after a refused OK; it stays 0 when OK was accepted.
    int result = 0;
    std::vector<ShownMessage> shown;
    int restart = 0;
    QWidget* focusAfterOk = nullptr;
    int focusId = 0;
};

// make must return the page that is added to the sheet. The single step runs work on the open
// dialog and then clicks OK. When the dialog is still visible and not accepted, the OK was
// refused: the step records the focused control and clicks Cancel. The sheet then ends with
// kIdCancel, which the tests expect for every refusal.
template <class Make>
Outcome RunOnePage(Make make, const std::function<void(QDialog&)>& work)
{
    // The boxes object is created before the sheet and outlives DoModal, so every message shown
    // while the sheet runs is still in boxes.shown when it is copied.
    ScriptedMessageBoxes boxes;
    ScriptedRunner runner;
    CPropertySheetPlus sheet(QStringLiteral("HTTP Settings"), nullptr);
    sheet.AddPage(make());
    Outcome outcome;
    runner.steps.push_back([&](QDialog& dialog) {
        work(dialog);
        QTest::mouseClick(sheet.OkButton(), Qt::LeftButton);
        // The focus is read before Cancel is clicked, so it reflects where the page left the focus
        // after its message.
        if (dialog.isVisible() && dialog.result() != QDialog::Accepted) {
            if (QWidget* focus = dialog.focusWidget())
                outcome.focusId = focus->property("controlId").toInt();
            sheet.CancelButton()->click();
        }
    });
    // DoModal returns only after the step has pressed OK or Cancel. The outcome's remaining fields
    // are therefore read after the sheet has closed.
    outcome.result = sheet.DoModal();
    outcome.shown = boxes.shown;
    outcome.restart = sheet.m_bRestart;
    return outcome;
}

// Each case retypes at most one field on a General page for a server at port 80 on loopback, then
// presses OK. The case sets the expected message, the control that keeps the focus, and whether a
// restart is marked.
TEST(HTTPGeneralPage, TypedValuesPortClashesAndTheRestartMark)
{
    struct Case {
        int field; // an edit to retype (0: none)
        const char* typed;
        const char* message; // null: accepted
        int focus;           // the control that keeps the focus after a refusal
        int restart;
    };
    // Only changes to the port (1000) and the client limit (1001) set the restart mark, and only
    // when they are accepted. The description, folder, default document and 1003 are taken without
    // it. For example, "8081" gives restart 1, while "70000" is refused and leaves it at 0.
    const Case cases[] = {
        {0, nullptr, nullptr, 0, 0},
        {1055, "Intranet", nullptr, 0, 0},
        {1008, "/usr/share", nullptr, 0, 0},
        {1008, "/no/such/folder", kNoFolder, 1008, 0},
        {1010, "index.html", nullptr, 0, 0},
        {1003, "30", nullptr, 0, 0},
        {1000, "8081", nullptr, 0, 1},
        {1000, "65535", nullptr, 0, 1},
        {1001, "10", nullptr, 0, 1},
        {1000, "abc", "Please enter an integer.", 1000, 0},
        {1000, "70000", kPortRange, 1000, 0},
        {1000, "-1", kPortRange, 1000, 0},
        {1001, "many", "Please enter an integer.", 1001, 0},
        {1002, "abc", "Please enter a positive integer.", 1002, 0},
        {1002, "-5", kRange, 1002, 0},
        {1003, "65536", kRange, 1003, 0},
        // Another server listens on 9090 at this address; 8080 is taken only
        // at 192.168.1.2.
        {1000, "9090", kPortTaken, 1000, 0},
        {1000, "8080", nullptr, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.field) + " " + (c.typed ? c.typed : ""));
        // The list and the config are rebuilt for each case, so a change accepted in one case
        // never reaches the next.
        CHTTPServerConfigList others;
        SetServer(others.AddTail(), 8080, kIntranet, "Intranet");
        SetServer(others.AddTail(), 9090, kLoopback, "Local");
        CHTTPServerConfig config;
        SetServer(config, 80, kLoopback, "Public");
        // Both lambdas capture config and others by reference, so the page edits this case's
        // objects and the checks below read what the page wrote.
        Outcome out = RunOnePage([&] { return std::make_unique<CHTTPGeneralPage>(config, &others); },
                                 [&](QDialog& dialog) {
                                     // These first check that the page opened with the config's
                                     // own values, before anything is retyped.
                                     EXPECT_EQ(Control<QLineEdit>(dialog, 1000)->text(), "80");
                                     EXPECT_EQ(Control<QLineEdit>(dialog, 1055)->text(), "Public");
                                     if (c.field)
                                         Retype(Control<QLineEdit>(dialog, c.field), QString::fromLatin1(c.typed));
                                 });
        // A refused OK ends in kIdCancel only because RunOnePage clicks Cancel after the refusal.
        EXPECT_EQ(out.result, c.message ? kIdCancel : kIdOk);
        // ASSERT stops the case before shown[0] is read from an empty vector.
        ASSERT_EQ(out.shown.size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(out.shown[0].text, c.message);
            EXPECT_EQ(out.focusId, c.focus);
        }
        EXPECT_EQ(out.restart, c.restart);
        // The port is checked only for accepted port edits. In those cases typed is a valid
        // integer, so std::stoul cannot throw.
        if (!c.message && c.field == 1000) {
            EXPECT_EQ(config.GetSettings()->port, std::stoul(c.typed)) << "published to the working copy";
        }
    }
}

// Stepping the spin button by 5 from 32765 stops at 32767, not 32770, so the arrows have a
// narrower range than the edit. Typing 40000 afterwards is still accepted and stored, up to the
// edit's full 65535.
TEST(HTTPGeneralPage, ArrowsStopAtTheShortRangeWhileTypingReachesTheFullOne)
{
    CHTTPServerConfig config;
    Outcome out = RunOnePage([&] { return std::make_unique<CHTTPGeneralPage>(config, nullptr); },
                             [&](QDialog& dialog) {
                                 auto* port = Control<QLineEdit>(dialog, 1000);
                                 Retype(port, "32765");
                                 Control<CSpinButton>(dialog, 1006)->Step(5);
                                 EXPECT_EQ(port->text(), "32767");
                                 Retype(port, "40000");
                             });
    EXPECT_EQ(out.result, kIdOk);
    EXPECT_EQ(config.GetSettings()->port, 40000u);
}

// The second case is refused even though the two paths differ only in letter case. Without a list
// (withList false) there is no other server to compare with, so the same path is accepted. Two
// empty log files never count as a clash.
TEST(LoggingPage, ALogFileAnotherServerWritesIsRefusedInAnyCase)
{
    struct Case {
        const char* logFile;
        const char* otherLogFile;
        bool withList;
        bool refused;
    };
    const Case cases[] = {
        {"", "", true, false}, // two servers without a log file
        {"/var/log/velmora/a.log", "/VAR/log/Velmora/A.LOG", true, true},
        {"/var/log/velmora/a.log", "/var/log/velmora/b.log", true, false},
        {"/var/log/velmora/a.log", "/var/log/velmora/a.log", false, false}, // a sheet of one server
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logFile);
        CHTTPServerConfigList others;
        SetServer(others.AddTail(), 8080, 0, "Other", c.otherLogFile);
        CHTTPServerConfig config;
        // The macro text holds a line break, so the check on logMacro shows that the break
        // survives the plain-text edit.
        const QString macro = QStringLiteral("%remote_host%\n%status%");
        Outcome out = RunOnePage(
            [&] { return std::make_unique<CLoggingPage>(config, c.withList ? &others : nullptr); },
            [&](QDialog& dialog) {
                Retype(Control<QLineEdit>(dialog, 1007), QString::fromLatin1(c.logFile));
                Control<QPlainTextEdit>(dialog, 1008)->setPlainText(macro);
                // The check box 1116 is clicked last, which is why a refusal finds the focus still
                // on it.
                QTest::mouseClick(Control<QCheckBox>(dialog, 1116), Qt::LeftButton);
            });
        EXPECT_EQ(out.result, c.refused ? kIdCancel : kIdOk);
        ASSERT_EQ(out.shown.size(), c.refused ? 1u : 0u);
        EXPECT_EQ(out.restart, 0);
        if (c.refused) {
            EXPECT_EQ(out.shown[0].text, kLogTaken);
            EXPECT_EQ(out.focusId, 1116);
        } else {
            EXPECT_EQ(config.GetSettings()->logFile, c.logFile);
            EXPECT_EQ(config.GetHTTPSettings()->logMacro, macro.toStdString()) << "line breaks kept";
            // One click on 1116, starting from the new config, leaves cclf at 1.
            EXPECT_EQ(config.GetHTTPSettings()->cclf, 1u);
        }
    }
}

// Checks each page alone at its opening size through PageHarness. An empty ReadingFault result is
// the pass condition, and the screenshots are kept for inspection.
TEST(HTTPServerPages, GeneralAndLoggingAtTheirOpeningSize)
{
    CHTTPServerConfig config;
    PageHarness<CHTTPGeneralPage> general(std::make_unique<CHTTPGeneralPage>(config, nullptr));
    EXPECT_EQ(ReadingFault(*general.page), "");
    SaveScreenshot(general.sheet, "http_general_page");
    PageHarness<CLoggingPage> logging(std::make_unique<CLoggingPage>(config, nullptr));
    EXPECT_EQ(ReadingFault(*logging.page), "");
    SaveScreenshot(logging.sheet, "logging_page");
}

// The servers page in a sheet; every action opens the server's sheet,
// which the step works.
struct ServersCase {
    // lines holds the list's expected text after the action: port, dotted address and description
    // separated by tabs. restart is the outer sheet's m_bRestart.
    const char* name;
    int button;            // 1143 New, 1144 Edit, 1145 Delete
    int field;             // a General field to retype in the server's sheet (0: none)
    const char* typed;
    bool ok;               // the server's sheet ends with OK
    std::vector<std::string> lines;
    int restart;
};

TEST(HTTPServersPage, NewEditAndDeleteKeepTheListAndMarkRestartsAsDesigned)
{
    const std::string intranet = "8080\t192.168.1.2\tIntranet";
    const std::string publicLine = "81\t0.0.0.0\tPublic";
    // The www folder exists, so a new server's default root passes its check and "new, unchanged"
    // can close with OK.
    StateFolder state(true);
    const ServersCase cases[] = {
        {"new, cancelled", 1143, 0, nullptr, false, {intranet, publicLine}, 0},
        {"new, unchanged", 1143, 0, nullptr, true, {"80\t0.0.0.0\t", intranet, publicLine}, 1},
        {"edit, cancelled", 1144, 1000, "8090", false, {intranet, publicLine}, 0},
        {"edit, same port", 1144, 0, nullptr, true, {intranet, publicLine}, 0},
        {"edit, description", 1144, 1055, "Staff", true, {"8080\t192.168.1.2\tStaff", publicLine}, 0},
        {"edit, port", 1144, 1000, "8090", true, {"8090\t192.168.1.2\tIntranet", publicLine}, 1},
        {"edit, client limit", 1144, 1001, "5", true, {intranet, publicLine}, 1},
        {"delete", 1145, 0, nullptr, false, {publicLine}, 1},
    };
    for (const ServersCase& c : cases) {
        SCOPED_TRACE(c.name);
        CHTTPServerConfigList servers;
        SetServer(servers.AddTail(), 81, 0, "Public");
        SetServer(servers.AddTail(), 8080, kIntranet, "Intranet");
        PageHarness<CHTTPServersPage> h(std::make_unique<CHTTPServersPage>(servers));
        auto* list = Control<QListWidget>(*h.page, 1049);
        ASSERT_EQ(Lines(list), (std::vector<std::string>{intranet, publicLine}));
        // Intranet is selected before every action, so Edit and Delete act on that server.
        SelectLine(list, QString::fromStdString(intranet));
        if (&c == &cases[0])
            SaveScreenshot(h.sheet, "http_servers_page_listed");
        // Delete opens no server sheet, so no step is scripted for it. unscripted then shows
        // whether any dialog opened without a step.
        if (c.button != 1145) {
            h.runner.steps.push_back([&](QDialog& dialog) {
                auto& sheet = static_cast<CPropertySheetPlus&>(dialog);
                EXPECT_EQ(sheet.windowTitle(), "HTTP Settings");
                if (c.field)
                    Retype(Control<QLineEdit>(dialog, c.field), QString::fromLatin1(c.typed));
                QTest::mouseClick(c.ok ? sheet.OkButton() : sheet.CancelButton(), Qt::LeftButton);
            });
        }
        Click(*h.page, c.button);
        EXPECT_EQ(h.runner.unscripted, 0);
        // An edit that keeps the server's own port and address shows no message. The server's old
        // entry is not taken as another server using that port.
        EXPECT_TRUE(h.boxes.shown.empty()) << "a server is never compared with itself";
        EXPECT_EQ(Lines(list), c.lines);
        EXPECT_EQ(h.sheet.m_bRestart, c.restart);
        // The count of servers must equal the count of lines, so the list and the container agree
        // after every action.
        EXPECT_EQ(servers.GetCount(), c.lines.size());
    }
}

// A new server's document root is checked on OK as a typed one is: left at
// a default that does not exist, every URL would answer 404.
TEST(HTTPServersPage, ANewServersMissingDefaultFolderIsRefused)
{
    // No www is made, so the default document root of a new server does not exist. The first OK
    // must be refused and the focus left on the folder edit, 1008. The step then types the state
    // folder itself, which exists, and presses OK again.
    StateFolder state(false);
    CHTTPServerConfigList servers;
    PageHarness<CHTTPServersPage> h(std::make_unique<CHTTPServersPage>(servers));
    h.runner.steps.push_back([&](QDialog& dialog) {
        auto& sheet = static_cast<CPropertySheetPlus&>(dialog);
        auto* folder = Control<QLineEdit>(dialog, 1008);
        EXPECT_EQ(folder->text().toStdString(), DefaultRootDir());
        QTest::mouseClick(sheet.OkButton(), Qt::LeftButton);
        EXPECT_TRUE(dialog.isVisible()) << "OK refused";
        EXPECT_EQ(dialog.focusWidget(), folder);
        Retype(folder, QString::fromStdString(state.dir.Path()));
        QTest::mouseClick(sheet.OkButton(), Qt::LeftButton);
    });
    Click(*h.page, 1143);
    // Exactly one message: the refusal. The second OK, with an existing folder, shows none and
    // adds the server with that root.
    ASSERT_EQ(h.boxes.shown.size(), 1u);
    EXPECT_EQ(h.boxes.shown[0].text,
              "The root directory \"" + DefaultRootDir() + "\" does not exist.  Please enter an existing folder.");
    ASSERT_EQ(servers.GetCount(), 1u);
    EXPECT_EQ(servers.begin()->GetHTTPSettings()->rootDir, state.dir.Path());
}

// The list's order is the servers' start order: an edit the person cancels
// leaves the server where it was.
TEST(HTTPServersPage, EditThenCancelKeepsTheServersPlace)
{
    CHTTPServerConfigList servers;
    SetServer(servers.AddTail(), 81, 0, "Public");
    SetServer(servers.AddTail(), 8080, kIntranet, "Intranet");
    SetServer(servers.AddTail(), 9090, kLoopback, "Local");
    PageHarness<CHTTPServersPage> h(std::make_unique<CHTTPServersPage>(servers));
    // The first server is selected and its description changed, then the sheet is cancelled. Both
    // the container order and the old description must survive the cancel.
    SelectLine(Control<QListWidget>(*h.page, 1049), QStringLiteral("81\t0.0.0.0\tPublic"));
    h.runner.steps.push_back([&](QDialog& dialog) {
        auto& sheet = static_cast<CPropertySheetPlus&>(dialog);
        Retype(Control<QLineEdit>(dialog, 1055), QStringLiteral("Changed"));
        QTest::mouseClick(sheet.CancelButton(), Qt::LeftButton);
    });
    Click(*h.page, 1144);
    std::vector<std::uint32_t> order;
    for (const CHTTPServerConfig& server : servers)
        order.push_back(server.GetSettings()->port);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{81, 8080, 9090}));
    EXPECT_EQ(servers.begin()->GetHTTPSettings()->description, "Public");
}

// With an empty list, only New is enabled. The server sheet opened by New is read in the step: its
// tab titles in order, the new server's defaults, and whether any tab is cut at the row's edge.
TEST(HTTPServersPage, AnEmptyListOffersNewOnlyAndTheServerSheetHoldsItsPagesInOrder)
{
    InitMacroLibrary(); // as the program's start does: a server gets its strings scope
    CHTTPServerConfigList servers;
    PageHarness<CHTTPServersPage> h(std::make_unique<CHTTPServersPage>(servers));
    EXPECT_TRUE(Lines(Control<QListWidget>(*h.page, 1049)).empty());
    EXPECT_TRUE(Control<QPushButton>(*h.page, 1143)->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(*h.page, 1144)->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(*h.page, 1145)->isEnabled());
    EXPECT_EQ(ReadingFault(*h.page), "");
    SaveScreenshot(h.sheet, "http_servers_page");

    std::vector<std::string> titles;
    h.runner.steps.push_back([&](QDialog& dialog) {
        auto& sheet = static_cast<CPropertySheetPlus&>(dialog);
        for (int i = 0; i < sheet.Tabs()->count(); ++i)
            titles.push_back(sheet.Tabs()->tabText(i).toStdString());
        // A new server's designed defaults, this system's document root.
        EXPECT_EQ(Control<QLineEdit>(dialog, 1000)->text(), "80");
        EXPECT_EQ(Control<QLineEdit>(dialog, 1001)->text(), "50");
        EXPECT_EQ(Control<QLineEdit>(dialog, 1002)->text(), "0");
        EXPECT_EQ(Control<QLineEdit>(dialog, 1010)->text(), "default.html");
        EXPECT_EQ(Control<QLineEdit>(dialog, 1008)->text().toStdString(), DefaultRootDir());
        EXPECT_TRUE(Control<QCheckBox>(dialog, 1018)->isChecked());
        EXPECT_EQ(ReadingFault(*sheet.GetActivePage()), "");
        // Fifteen tabs scroll: at the opening size the row shows whole tabs only.
        QTabBar* bar = sheet.Tabs()->tabBar();
        // Every tab rectangle must lie wholly inside the shown area or wholly outside it. A tab
        // that intersects the area without fitting inside it is cut off.
        const QRect shown = TabsShown(bar);
        for (int i = 0; i < bar->count(); ++i)
            EXPECT_TRUE(shown.contains(bar->tabRect(i)) || !shown.intersects(bar->tabRect(i)))
                << bar->tabText(i).toStdString() << " is cut off";
        SaveScreenshot(dialog, "http_server_sheet");
        QTest::mouseClick(sheet.CancelButton(), Qt::LeftButton);
    });
    // titles is filled inside the step, which has finished by the time Click returns, so it is
    // complete when compared.
    Click(*h.page, 1143);
    const std::vector<std::string> designed = {"General", "Logging", "SSL", "Performance", "Users", "Groups",
                                               "NT Authentication", "Strings", "Macros", "Access Control",
                                               "Virtual Paths", "MIME Types", "MIME Icons", "Redirections",
                                               "CGI Extensions"};
    EXPECT_EQ(titles, designed);
    EXPECT_EQ(h.sheet.m_bRestart, 0);
}

// The server sheet's fifteen tabs scroll. Each click of an arrow moves the
// row by one tab, to its end and back, and the row starts with a whole tab
// after every click; so it does when the keyboard makes the last tab current.
TEST(HTTPServersPage, TheServerSheetsTabRowScrollsByWholeTabs)
{
    // Clicks the right arrow until it is disabled, then the left arrow back. After each click the
    // first shown tab must move by exactly one and be whole. The click count is capped at the tab
    // count, so an arrow that never disables cannot loop forever.
    InitMacroLibrary();
    StateFolder state(true); // the General page lets the keyboard leave it
    CHTTPServerConfigList servers;
    PageHarness<CHTTPServersPage> h(std::make_unique<CHTTPServersPage>(servers));
    h.runner.steps.push_back([&](QDialog& dialog) {
        auto& sheet = static_cast<CPropertySheetPlus&>(dialog);
        QTabBar* bar = sheet.Tabs()->tabBar();
        const auto startsWhole = [bar](const std::string& after) {
            const int first = FirstTabShown(bar);
            ASSERT_GE(first, 0) << after;
            EXPECT_TRUE(TabWhole(bar, first)) << bar->tabText(first).toStdString() << " is cut " << after;
        };
        int end = 0;
        for (const Qt::ArrowType way : {Qt::RightArrow, Qt::LeftArrow}) {
            const int by = way == Qt::RightArrow ? 1 : -1;
            for (int click = 1; click <= bar->count() && TabArrow(bar, way) && TabArrow(bar, way)->isEnabled();
                 ++click) {
                const int first = FirstTabShown(bar);
                ClickTabArrow(bar, way);
                const std::string after = (by > 0 ? "after right click " : "after left click ") + std::to_string(click);
                // first + by is the expected index, for example 3 before a right click gives 4
                // after it.
                EXPECT_EQ(FirstTabShown(bar), first + by) << after;
                startsWhole(after);
                // end keeps the first shown tab after the last right click. Greater than 0 proves
                // the row scrolled at all.
                if (by > 0)
                    end = FirstTabShown(bar);
            }
            if (by > 0) {
                EXPECT_GT(end, 0) << "the row never scrolled";
                EXPECT_TRUE(TabWhole(bar, bar->count() - 1)) << "the right arrow stopped before the row's end";
                SaveScreenshot(dialog, "http_server_sheet_row_end");
            }
        }
        // All left clicks together must return the row to its first tab.
        EXPECT_EQ(FirstTabShown(bar), 0);
        // From the first page, Ctrl+Shift+Tab must move to the last page. processEvents lets the
        // row scroll before the last tab is checked to be whole.
        QTest::keyClick(sheet.Tabs(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
        QApplication::processEvents();
        ASSERT_EQ(sheet.GetActiveIndex(), bar->count() - 1);
        EXPECT_TRUE(TabWhole(bar, bar->count() - 1));
        startsWhole("after Ctrl+Shift+Tab to the last page");
        QTest::mouseClick(sheet.CancelButton(), Qt::LeftButton);
    });
    Click(*h.page, 1143);
    // runs equal to 1 shows that the step, with all its checks, ran once.
    EXPECT_EQ(h.runner.runs, 1);
}

} // namespace
