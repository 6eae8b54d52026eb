// The applet's Remote page against a real sshd and a far velmorad (the
// fixture of the application's remote test): the far sheet is the applet's
// variant, and its Service page stops and starts the far service while this
// machine's service, installed and stopped, and this process stay as they
// were.

#include "app/remote_live.h"

#include "applet_live.h"
#include "controlpanel/applet_sheet.h"
#include "controlpanel/service_page.h"
#include "platform/service_controller.h"

namespace {

using AppletRemoteLiveTest = RemoteLiveTest;

// On the applet's own sheet: Connect to this machine from the Remote page,
// once for each far sheet to open, and close.
void ConnectFromRemotePage(QDialog& dialog, int farSheets)
{
    auto& sheet = static_cast<CPropertySheetPlus&>(dialog);
    ClickTab(sheet, "Remote");
    Retype(Control<QLineEdit>(*sheet.GetActivePage(), 1047), "127.0.0.1");
    for (int opened = 0; opened < farSheets; ++opened)
        Click(*sheet.GetActivePage(), 1048);
    sheet.CancelButton()->click();
}

TEST_F(AppletRemoteLiveTest, TheFarSheetsServicePageDrivesTheFarServiceAlone)
{
    if (IsSkipped())
        return;
    StartFarService();
    ASSERT_EQ(Tool({"velmorad", "-install"}), 0) << "this machine's service, stopped";
    auto localState = [] {
        platform::ServiceStatus status;
        EXPECT_EQ(platform::ServiceController(kRemoteServiceName).QueryStatus(status), platform::kServiceOk);
        return status.currentState;
    };
    ASSERT_EQ(localState(), platform::kServiceStopped);

    ScriptedMessageBoxes boxes;
    ScriptedRunner runner;
    runner.steps.push_back([](QDialog& dialog) { ConnectFromRemotePage(dialog, 1); });
    runner.steps.push_back([&](QDialog& dialog) {
        auto& sheet = static_cast<CPropertySheetPlus&>(dialog);
        EXPECT_EQ(sheet.windowTitle(), "Server Settings on 127.0.0.1");
        std::vector<std::string> titles = TabTitles(sheet);
        auto macros = std::find(titles.begin(), titles.end(), "Macros");
        ASSERT_NE(macros, titles.end());
        EXPECT_EQ(std::vector<std::string>(macros, titles.end()),
                  (std::vector<std::string>{"Macros", "Service", "About"}));
        ClickTab(sheet, "Service");
        ASSERT_NE(dynamic_cast<CServicePage*>(sheet.GetActivePage()), nullptr) << "the applet's own Service page";
        QWidget& page = *sheet.GetActivePage();
        ASSERT_TRUE(QTest::qWaitFor([&] { return EnabledButtons(page) == "stop pause"; }, 30000))
            << EnabledButtons(page);
        SaveScreenshot(sheet, "controlpanel_far_sheet_service_page");

        const struct {
            int press;
            const char* buttons;
            std::uint32_t far;
            bool serves;
        } steps[] = {{1164, "start", platform::kServiceStopped, false},
                     {1163, "stop pause", platform::kServiceRunning, true}};
        for (const auto& step : steps) {
            SCOPED_TRACE(step.press);
            Click(page, step.press);
            ASSERT_TRUE(QTest::qWaitFor([&] { return EnabledButtons(page) == step.buttons; }, 30000))
                << EnabledButtons(page);
            EXPECT_EQ(FarService().currentState, step.far);
            EXPECT_EQ(Eventually([&] { return (Curl() == 0) == step.serves; }, 20000), true);
            EXPECT_EQ(localState(), platform::kServiceStopped) << "this machine's service stays stopped";
            EXPECT_EQ(ServicesRunning(), 0) << "no server started in this process";
        }
        sheet.CancelButton()->click();
    });
    RunAppletSettings(nullptr);
    EXPECT_EQ(runner.runs, 2);
    EXPECT_EQ(runner.unscripted, 0);
    EXPECT_TRUE(boxes.shown.empty());
}

// The applet's far Service page, its far machine silent: Stop and Start
// wait as every far call does, are given up, and are never carried out
// once the far side goes on.
TEST_F(AppletRemoteLiveTest, AFarServiceCommandGivenUpIsNeverCarriedOutLater)
{
    if (IsSkipped())
        return;
    StartFarService();
    ScriptedRunner runner;
    // Each on a far sheet of its own: a channel given up on is opened again by the next far call.
    runner.steps.push_back([](QDialog& dialog) { ConnectFromRemotePage(dialog, 2); });
    for (bool stop : {true, false})
        runner.steps.push_back([this, stop](QDialog& dialog) {
            auto& sheet = static_cast<CPropertySheetPlus&>(dialog);
            ClickTab(sheet, "Service");
            GiveUpFarServiceCommand(*sheet.GetActivePage(), stop, "controlpanel");
            sheet.CancelButton()->click();
        });
    RunAppletSettings(nullptr);
    EXPECT_EQ(runner.runs, 3);
    EXPECT_EQ(runner.unscripted, 0);
}

// The link between the machines holds a far change's bytes (the far side
// and sshd run on) until the change is given up and the asker has gone,
// then hands them on, as a stopped ssh or a network that stopped carrying
// packets does: Pause and Stop on the applet's far Service page, held
// before the far side saw them or before their Confirm, and a far save held
// at its commit, are never made. A held change counts as unconfirmed only
// while nothing but its Confirm could make it: the message says so.
TEST_F(AppletRemoteLiveTest, AFarChangeGivenUpOnAStalledLinkIsNeverMadeWhenTheLinkReturns)
{
    if (IsSkipped())
        return;
    StartFarService();
    const std::string link = m_dir / "link";
    UseLinkRelay(link);
    auto farWorkers = [] {
        std::unique_ptr<platform::RemoteRegistry> remote;
        platform::RegistryKey product;
        std::uint32_t workers = 0;
        EXPECT_EQ(platform::RemoteRegistry::Connect("127.0.0.1", remote), platform::kErrorSuccess);
        if (remote && remote->LocalMachine().Open(kProductKeyPath, product) == platform::kErrorSuccess)
            product.QueryDword("Workers", workers);
        return workers;
    };
    const std::uint32_t workers = farWorkers();
    const std::string gaveUp = "\n\nReason: you gave up waiting for 127.0.0.1 to answer.";
    const struct {
        const char* change;
        int press; // 0: OK on the sheet, Workers changed
        const char* held; // the operations the link holds (the protocol's numbers)
        std::string message;
    } rows[] = {
        {"pause", 1048, "19", "The Velmora service of 127.0.0.1 was not paused." + gaveUp},
        {"stop", 1164, "19", "The Velmora service of 127.0.0.1 was not stopped." + gaveUp},
        {"pause, its Confirm held", 1048, "20",
         "The Velmora service of 127.0.0.1 may not have been paused." + gaveUp +
             " It may have been carried out on 127.0.0.1 before the wait ended; it will not be carried out there "
             "later."},
        {"save, its commit held", 0, "15", "The settings were not saved on 127.0.0.1"},
    };
    ScriptedRunner runner;
    runner.steps.push_back([&](QDialog& dialog) { ConnectFromRemotePage(dialog, std::size(rows)); });
    for (const auto& row : rows)
        runner.steps.push_back([&](QDialog& dialog) {
            SCOPED_TRACE(row.change);
            auto& sheet = static_cast<CPropertySheetPlus&>(dialog);
            for (const char* marker : {"hold", "held", "gone", "release", "answered"})
                std::filesystem::remove(link + "/" + marker);
            // A row whose change was made (by a build that made it) leaves the next its own result.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    const std::uint32_t state = FarService().currentState;
                    if (state == platform::kServicePaused)
                        FarTool({"velmora-sc", "continue", kRemoteServiceName});
                    else if (state == platform::kServiceStopped)
                        FarTool({"velmora-sc", "start", kRemoteServiceName});
                    return state == platform::kServiceRunning;
                },
                60000));
            if (row.press) {
                ClickTab(sheet, "Service");
                ASSERT_TRUE(QTest::qWaitFor([&] { return EnabledButtons(*sheet.GetActivePage()) == "stop pause"; },
                                            30000));
            } else {
                ClickTab(sheet, "Performance");
                Retype(Control<QLineEdit>(*sheet.GetActivePage(), 1126), QString::number(workers + 5));
            }
            FarWatch watch;
            watch.giveUp = true;
            watch.settleShot = "applet_far_settle";
            watch.Mark();
            e2e::WriteFile(link + "/hold", row.held);
            if (row.press)
                Click(*sheet.GetActivePage(), row.press);
            else
                QTest::mouseClick(sheet.OkButton(), Qt::LeftButton);
            EXPECT_TRUE(std::filesystem::exists(link + "/held")) << "the link held the change";
            EXPECT_EQ(watch.boxesAfter.size(), 1u) << "given up";
            ASSERT_EQ(watch.messages.size(), 1u);
            EXPECT_EQ(watch.messages[0].substr(0, row.message.size()), row.message);
            // A Confirm sent and given up: the box stays until the message, saying what it waits for.
            const bool confirmed = std::string(row.held) == "20";
            EXPECT_EQ(watch.settleTexts,
                      confirmed ? std::vector<std::string>{"You gave up waiting.\nThe request already sent may still "
                                                           "be carried out on 127.0.0.1\nfor a few seconds. This box "
                                                           "closes once it no longer can be."}
                                : std::vector<std::string>{});
            // Once the asker has gone, the link hands on what it held.
            watch.giveUp = false;
            ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(link + "/gone"); }, 30000));
            std::filesystem::remove(link + "/hold");
            e2e::WriteFile(link + "/release", "");
            ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(link + "/answered"); }, 30000))
                << "the far side answered what the link handed on";
            // A change made would show at once: a pause or stop begins, the commit is done.
            QElapsedTimer held;
            held.start();
            for (int check = 0; check < 10 && held.elapsed() < 2000; ++check) {
                EXPECT_EQ(FarService().currentState, platform::kServiceRunning);
                EXPECT_EQ(farWorkers(), workers);
                QTest::qWait(150);
            }
            sheet.CancelButton()->click();
        });
    RunAppletSettings(nullptr);
    EXPECT_EQ(runner.runs, 1 + static_cast<int>(std::size(rows)));
    EXPECT_EQ(runner.unscripted, 0);
}

} // namespace
