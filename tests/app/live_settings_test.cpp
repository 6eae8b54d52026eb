// The settings sheet's Users and Strings pages against running servers,
// worked through their widgets: a user added in the Users page logs in to a
// folder whose access line names the user, served by the real velmora
// program that keeps running; a string changed in a Strings page changes
// the error page the servers send once the main window has restarted them
// as the sheet asked. Each change must be served within the change stamp's
// hold-off.

#include "app/main_dialog.h"
#include "app/settings_sheet.h"
#include "app_hive.h"
#include "eventually.h"
#include "page_harness.h"
#include "platform/clock.h"
#include "platform/process.h"

#include <QComboBox>
#include <QPlainTextEdit>

namespace {

// A reload through the stamp may land just after the hold-off; curl and
// the poll add their own share.

// curl's status code for path, with user:password when given.
std::string Status(std::uint16_t port, const std::string& path, const std::string& credentials,
                   const std::string& folder)
{
    // With the body sent to /dev/null and -w printing only %{http_code}, the output is just the
    // three-digit status, and --max-time keeps a hung server from stalling a poll.
    std::vector<std::string> args = {"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}"};
    // Empty credentials send no -u, so the request goes without a login.
    if (!credentials.empty())
        args.insert(args.end(), {"-u", credentials});
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    // The output is read back through status.out in the given folder, which the file shares across
    // calls.
    return e2e::RunProgram(args, folder + "/status.out").output;
}

// SetUp runs the base fixture first, and only then SeedForCurl, which needs what the base set up.
class LiveUsersTest : public AppHiveTest {
protected:
    void SetUp() override
    {
        AppHiveTest::SetUp();
        SeedForCurl();
    }
    std::string Status(const std::string& path, const std::string& credentials = {})
    {
        return ::Status(m_port, path, credentials, m_dir.Path());
    }
};

TEST_F(LiveUsersTest, AUserAddedInTheUsersPageLogsInWithoutARestart)
{
    // A skipped environment returns before any server starts, so the test passes without checking
    // anything.
    if (IsSkipped())
        return;
    // The private folder's access list names the user to come.
    Key("HTTP\\Paths\\private\\ACL").SetString("1", "Allow-user: GET,carol,*");

    platform::ChildProcess server;
    StartApplication(server);
    // TryReap ends the wait early when the child exits, and IsRunning then fails the assert
    // instead of polling for the full 20 s.
    ASSERT_TRUE(Eventually([&] { return Curl() == 0 || server.TryReap(); }, 20000) && server.IsRunning());
    // This baseline 401 shows that the 200 expected later comes from the new user, not from an
    // open folder.
    ASSERT_EQ(Status("/private/", "carol:Tulip7"), "401");

    ScriptedMessageBoxes boxes;
    ScriptedRunner runner;
    CSettingsSheet settings(nullptr, platform::RegistryKey::LocalMachine());
    settings.Load();
    settings.AddStandardPages();
    // Steps are taken in the order dialogs open: the sheet first, then the user dialog that button
    // 1181 opens. That dialog runs inside the click, before the sheet's OK.
    runner.steps.push_back([&](QDialog&) {
        ClickTab(settings.Sheet(), "Users");
        Click(*settings.Sheet().GetActivePage(), 1181);
        QTest::mouseClick(settings.Sheet().OkButton(), Qt::LeftButton);
    });
    runner.steps.push_back([](QDialog& dialog) {
        Retype(Control<QLineEdit>(dialog, 1033), "Carol");
        Retype(Control<QLineEdit>(dialog, 1032), "Tulip7");
        Retype(Control<QLineEdit>(dialog, 1034), "Tulip7");
        QTest::mouseClick(Control<QPushButton>(dialog, 1), Qt::LeftButton);
    });
    // A Run result of 0 means the sheet asked for no restart.
    EXPECT_EQ(settings.Run(), 0) << "a new user needs no restart";
    // The clock starts once Run returns, so the time measured is from OK to the first 200.
    const std::uint64_t saved = platform::MonotonicMs();
    EXPECT_EQ(runner.runs, 2);
    EXPECT_TRUE(boxes.shown.empty());

    EXPECT_TRUE(Eventually([&] { return Status("/private/", "carol:Tulip7") == "200"; },
                           kLastModHoldOffMs + LiveSlackMs()));
    // The time is taken even when the poll timed out, so a late reload fails here as well.
    const std::uint64_t served = platform::MonotonicMs() - saved;
    std::printf("the new user was served %llu ms after OK\n", static_cast<unsigned long long>(served));
    EXPECT_LE(served, kLastModHoldOffMs + LiveSlackMs());
    // A wrong password is still refused, and the existing demo user still gets in, so the reload
    // replaced nothing else.
    EXPECT_EQ(Status("/private/", "carol:wrong"), "401");
    EXPECT_EQ(Status("/private/", "demo:velmora"), "200");
    // A server that stayed running and was never reaped is the same process, so the change was
    // served without a restart.
    EXPECT_TRUE(server.IsRunning() && !server.TryReap()) << "the server was not restarted";
    EXPECT_EQ(Curl(), 0) << "the server still serves";
}

class LiveStringsTest : public AppEngineTest {};

TEST_F(LiveStringsTest, AStringChangedInTheStringsPageChangesTheServedErrorPage)
{
    if (IsSkipped())
        return;
    // Unlike Status, this keeps the body, so the output is the served page itself.
    auto body = [this](const std::string& path) {
        return e2e::RunProgram({"curl", "-s", "--max-time", "10", "http://127.0.0.1:" + std::to_string(m_port) + path},
                               m_dir / "body.out")
            .output;
    };
    ScriptedMessageBoxes boxes;
    ScriptedRunner runner;
    CMainDialog window(false);
    window.show();
    window.Start();
    ASSERT_TRUE(Eventually([&] { return Curl() == 0; }, 10000));
    ASSERT_NE(body("/no-such-page").find("<H1>404 URL Not Found</H1>"), std::string::npos);

    const QString page = QStringLiteral("<html><body>Nothing lives at this address.</body></html>");
    // The click on 1062 runs the nested Global HTTP sheet and its string dialog inside it, taking
    // steps two and three before this step's own OK.
    runner.steps.push_back([](QDialog& sheet) {
        QPushButton* http = Control<QPushButton>(sheet, 1062);
        ASSERT_NE(http, nullptr);
        QTest::mouseClick(http, Qt::LeftButton);
        QTest::mouseClick(static_cast<CPropertySheetPlus&>(sheet).OkButton(), Qt::LeftButton);
    });
    runner.steps.push_back([](QDialog& dialog) {
        auto& nested = static_cast<CPropertySheetPlus&>(dialog);
        EXPECT_EQ(nested.windowTitle(), "Global HTTP Settings");
        ClickTab(nested, "Strings");
        Click(*nested.GetActivePage(), 1177);
        QTest::mouseClick(nested.OkButton(), Qt::LeftButton);
    });
    runner.steps.push_back([&](QDialog& dialog) {
        auto* combo = Control<QComboBox>(dialog, 1057);
        combo->setCurrentIndex(combo->findText("http-badurl"));
        auto* text = Control<QPlainTextEdit>(dialog, 1053);
        // The editor takes focus first so the typed keys reach it.
        text->setFocus();
        QTest::keyClicks(text, page);
        QTest::mouseClick(Control<QPushButton>(dialog, 1), Qt::LeftButton);
    });
    // Yes is queued before the click because the restart prompt appears while the sheet's click is
    // still running.
    boxes.answers.push_back(kIdYes);
    QTest::mouseClick(window.SettingsButton(), Qt::LeftButton);
    const std::uint64_t saved = platform::MonotonicMs();
    EXPECT_EQ(runner.runs, 3);
    // No dialog opened beyond the three scripted ones.
    EXPECT_EQ(runner.unscripted, 0);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text,
              "For the changes you have made to take effect, all services will have to be restarted.  Existing "
              "connections will be terminated.  Do you want to restart the server now?");

    // On failure the last body fetched is printed, showing which page was served instead.
    EXPECT_TRUE(Eventually([&] { return body("/no-such-page") == page.toStdString(); },
                           kLastModHoldOffMs + LiveSlackMs()))
        << body("/no-such-page");
    const std::uint64_t served = platform::MonotonicMs() - saved;
    std::printf("the changed page was served %llu ms after OK\n", static_cast<unsigned long long>(served));
    EXPECT_LE(served, kLastModHoldOffMs + LiveSlackMs());
    EXPECT_EQ(Curl(), 0) << "the servers still serve";
    // Accepting the window closes it before the fixture tears down.
    window.accept();
}

} // namespace
