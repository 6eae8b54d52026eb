// The Remote and Web Remote pages worked through their widgets, and the
// restart they end with: the designed messages word for word; the remote
// sheet run on a far hive (velmora-reg serve started directly, without
// ssh) with its caption and without the local-only pages; the restart's
// wait for "stopped" bounded while the window keeps painting.

#include "app/far_call.h"
#include "app/restart_service.h"
#include "app/settings_sheet.h"
#include "app/shared/far_service_command.h"
#include "app/shared/remote_page.h"
#include "app/shared/service_watcher.h"
#include "app/shared/web_remote_page.h"
#include "config/config_fixture.h"
#include "framework/loopback.h"
#include "macro/named_strings.h"
#include "page_harness.h"
#include "platform/clock.h"
#include "platform/remote_registry.h"
#include "screenshot.h"

#include <QApplication>
#include <QProgressDialog>
#include <QTabBar>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// Appended after a blank line to the message for a shell that gave no answer, and matched word for
// word in the Connect test.
const char* const kNoAccessAdvice =
    "You may not have access rights to the remote system's registry, or it may not be configured to allow remote "
    "administration.";
// The question asked after the far sheet's OK changed Workers; each case queues the answer it
// wants with kIdYes or kIdNo.
const char* const kRestartPrompt =
    "For changes you have made to take effect, the remote server will have to be restarted.  If the server you are "
    "configuring is running the Velmora service, this can be done automatically.  Do you want to restart the remote "
    "server?";
// Follows a Yes to the restart question when the far hive has no Velmora service to restart.
const char* const kRestartFailed = "Could not restart the Velmora service.";
const char* const kRange = "Please enter an integer between 0 and 65535.";

// A service that answers from a script, on whatever thread asks.
class ScriptedService : public platform::ServiceControl {
public:
    // Return code of an Interrogate control; `state` is the state reported alongside it, so "not
    // running" pairs an error with Stopped.
    int interrogate = platform::kServiceOk;
    std::uint32_t state = platform::kServiceRunning;
    int stop = platform::kServiceOk;
    int pollsUntilStopped = 0; // -1: never
    int start = platform::kServiceOk;
    // The counters are atomic because they are shared with whatever thread calls the service and
    // are read afterwards by the test.
    std::atomic<int> starts{0};
    std::atomic<int> polls{0};

    // Each look bumps `polls` and reports Stopped once it reaches pollsUntilStopped. With 2, the
    // first look answers StopPending and the second answers Stopped. With 0, the first look
    // already answers Stopped. With -1 the && short-circuits, so `polls` never moves and the state
    // stays StopPending.
    int QueryStatus(platform::ServiceStatus& status) override
    {
        status.currentState = pollsUntilStopped >= 0 && ++polls >= pollsUntilStopped ? platform::kServiceStopped
                                                                                      : platform::kServiceStopPending;
        return platform::kServiceOk;
    }
    // Counts every start so a case can show that a start was tried even when it failed.
    int Start() override
    {
        ++starts;
        return start;
    }
    // Only Interrogate answers the scripted state; any other control is taken as the stop and
    // reports StopPending with the scripted stop code.
    int Control(std::uint32_t control, platform::ServiceStatus& status) override
    {
        if (control == platform::kServiceControlInterrogate) {
            status.currentState = state;
            return interrogate;
        }
        status.currentState = platform::kServiceStopPending;
        return stop;
    }
};

// Each case scripts the service and runs RestartService with a 600 ms bound. Meanwhile a 20 ms
// timer on the shown window counts ticks, which can only advance if events are processed during
// the wait.
TEST(RestartService, WaitsForStoppedWithABoundWhileTheWindowPaints)
{
    struct Case {
        const char* what;
        int interrogate;
        std::uint32_t state;
        int stop;
        int pollsUntilStopped;
        int start;
        int result;
        int starts;
    };
    // Columns follow Case: interrogate, state, stop, pollsUntilStopped, start, result, starts. For
    // example, "the start fails" stops on the first look and Start returns Disabled, so the result
    // is 0 but starts is 1.
    const Case cases[] = {
        {"stops after two looks, then starts", platform::kServiceOk, platform::kServiceRunning, 0, 2, 0, 1, 1},
        {"never stops: the bound answers", platform::kServiceOk, platform::kServiceRunning, 0, -1, 0, 0, 0},
        {"not running", platform::kErrorServiceNotActive, platform::kServiceStopped, 0, 0, 0, 0, 0},
        {"paused: nothing to do", platform::kServiceOk, platform::kServicePaused, 0, 0, 0, kRestartLeftPaused, 0},
        {"the stop is refused", platform::kServiceOk, platform::kServiceRunning,
         platform::kErrorServiceCannotAcceptControl, 0, 0, 0, 0},
        {"the start fails", platform::kServiceOk, platform::kServiceRunning, 0, 1, platform::kErrorServiceDisabled, 0,
         1},
    };
    constexpr std::uint32_t kBoundMs = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedService service;
        service.interrogate = c.interrogate;
        service.state = c.state;
        service.stop = c.stop;
        service.pollsUntilStopped = c.pollsUntilStopped;
        service.start = c.start;
        QWidget window;
        window.show();
        int ticks = 0;
        QTimer timer;
        // The tick lambda captures `ticks` by reference, so it is read after RestartService
        // returns.
        QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start(20);
        std::uint64_t begun = platform::MonotonicMs();
        EXPECT_EQ(RestartService(service, kBoundMs), c.result);
        std::uint64_t took = platform::MonotonicMs() - begun;
        EXPECT_EQ(service.starts, c.starts);
        // Every case must finish within the bound plus two seconds of slack, including the one
        // that never stops.
        EXPECT_LT(took, kBoundMs + 2000);
        // Only the never-stopping case has to use up the whole bound. Five ticks at 20 ms means
        // events ran for at least about 100 ms of the wait.
        if (c.pollsUntilStopped < 0) {
            EXPECT_GE(took, kBoundMs);
            EXPECT_GE(ticks, 5) << "the window's own events ran during the wait";
        }
    }
}

// The fixture points VELMORA_REMOTE_SHELL at a velmora-reg serve command with its own hive file
// and home inside the test directory. Connecting to "far" therefore reaches a hive separate from
// the local one.
class RemotePageTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        m_far = m_dir / "far.db";
        // Without VELMORA_TEST_BIN_DIR, the tool is looked up under the current directory.
        const char* bin = std::getenv("VELMORA_TEST_BIN_DIR");
        m_serve = "env VELMORA_REGISTRY=" + m_far + " VELMORA_HOME=" + std::string(m_dir / "far-home") + " " +
                  (bin ? bin : ".") + "/tools/velmora-reg serve";
        ::setenv("VELMORA_REMOTE_SHELL", m_serve.c_str(), 1);
        // The far machine has a web remote server too; its sheet must not show it.
        std::unique_ptr<platform::RemoteRegistry> remote;
        // Seeds the far hive's HTTPConf Port through the same shell the pages use, so a far web
        // remote server exists that the sheet must hide.
        ASSERT_EQ(platform::RemoteRegistry::Connect("far", remote), platform::kErrorSuccess);
        platform::RegistryKey key;
        ASSERT_EQ(remote->LocalMachine().Create(std::string(kProductKeyPath) + "\\HTTPConf", key), 0);
        ASSERT_EQ(key.SetDword("Port", 8099), 0);
    }
    void TearDown() override
    {
        ::unsetenv("VELMORA_REMOTE_SHELL");
        ConfigTest::TearDown();
    }
    // Reads Workers over a fresh connection. It answers 0 when the connection fails or the product
    // key cannot be opened, and the failed connection is also recorded by EXPECT_EQ.
    std::uint32_t FarWorkers()
    {
        std::unique_ptr<platform::RemoteRegistry> remote;
        EXPECT_EQ(platform::RemoteRegistry::Connect("far", remote), platform::kErrorSuccess);
        platform::RegistryKey product;
        std::uint32_t workers = 0;
        if (remote && remote->LocalMachine().Open(kProductKeyPath, product) == 0)
            product.QueryDword("Workers", workers);
        return workers;
    }

    std::string m_far;
    // The whole serve command, kept so each Connect case can put the shell back after one that
    // replaced it.
    std::string m_serve;
};

// Presses Give Up in a far call's box only once the call's work has
// returned with every answer in (its Confirm sent and answered): a Give Up
// that met an answer just arrived.
class GiveUpAfterTheAnswer {
public:
    // Two halves share the atomics. The seam sets m_returned and then holds the call's return for
    // up to 3000 × 20 ms, until the timer slot has clicked the wait box. This forces the press to
    // land after every answer is in.
    GiveUpAfterTheAnswer()
    {
        QObject::connect(&m_tick, &QTimer::timeout, [this] {
            // Presses at most once, and never before the work has returned.
            if (!m_returned || m_pressed)
                return;
            for (QWidget* shown : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QProgressDialog*>(shown);
                    box && box->isVisible() && box->objectName() == "waitBox") {
                    // Clicks the QPushButton that findChild returns for the "waitBox" progress
                    // dialog, taken here as its Give Up button.
                    QTest::mouseClick(box->findChild<QPushButton*>(), Qt::LeftButton);
                    m_pressed = true;
                }
        });
        m_tick.start(20);
        SetFarCallReturnedSeam([this] {
            m_returned = true;
            // The box shows a second into the call; bounded, not timed.
            for (int wait = 0; wait < 3000 && !m_pressed; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    }
    // Clears the seam so later far calls are not held waiting for a press.
    ~GiveUpAfterTheAnswer() { SetFarCallReturnedSeam({}); }
    bool Pressed() const { return m_pressed; }

private:
    QTimer m_tick;
    std::atomic<bool> m_returned{false};
    std::atomic<bool> m_pressed{false};
};

// Reports -1 for every state query and false for every command or restart, giving the watcher no
// local service to follow.
class NoServiceManager : public IServiceManager {
public:
    int QueryState(const std::string&) override { return -1; }
    bool Command(const std::string&, ServiceCommand) override { return false; }
    bool Restart(const std::string&) override { return false; }
};

// Give Up pressed after a far command's or a save's Confirm went out and
// was answered: what was sent and answered stands, and no message says it
// was not done (the far hive has no Velmora service, so a command is
// answered with a refusal, which the page's buttons show).
TEST_F(RemotePageTest, AGiveUpAfterTheAnswerNeverSaysTheChangeWasNotMade)
{
    // The four cases with no workers go through SendServiceCommand. The "save" case instead runs
    // the far sheet with Workers 11, and its command field is not used.
    InitMacroLibrary();
    const struct {
        const char* what;
        ServiceCommand command;
        const char* workers; // a save of this instead, when set
    } cases[] = {
        {"stop", ServiceCommand::Stop, nullptr},     {"start", ServiceCommand::Start, nullptr},
        {"pause", ServiceCommand::Pause, nullptr},   {"resume", ServiceCommand::Continue, nullptr},
        {"save", ServiceCommand::Stop, "11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedMessageBoxes boxes;
        bool pressed = false;
        // Give Up is armed only around the OK click. If the sheet is still open after the press,
        // Cancel closes it so RunSettingsSheet returns.
        if (c.workers) {
            ScriptedRunner runner;
            runner.steps.push_back([&](QDialog& dialog) {
                auto& sheet = static_cast<CPropertySheetPlus&>(dialog);
                ClickTab(sheet, "Performance");
                Retype(Control<QLineEdit>(dialog, 1126), QString::fromLatin1(c.workers));
                GiveUpAfterTheAnswer giveUp;
                QTest::mouseClick(sheet.OkButton(), Qt::LeftButton);
                pressed = giveUp.Pressed();
                if (dialog.isVisible())
                    sheet.CancelButton()->click();
            });
            std::unique_ptr<platform::RemoteRegistry> remote;
            ASSERT_EQ(platform::RemoteRegistry::Connect("far", remote), platform::kErrorSuccess);
            RunSettingsSheet(nullptr, remote->LocalMachine(), "far");
            // The save that Give Up met after its answer must still be on the far hive.
            EXPECT_EQ(FarWorkers(), std::stoul(c.workers)) << "saved on the far hive";
        } else {
            std::unique_ptr<platform::RemoteRegistry> remote;
            ASSERT_EQ(platform::RemoteRegistry::Connect("far", remote), platform::kErrorSuccess);
            QWidget page;
            QPushButton control(&page);
            page.show();
            // The status callback ignores its argument; only the messages and the press are
            // checked.
            CServiceWatcher watcher(std::make_shared<NoServiceManager>(), "Velmora", &page, [](int) {});
            GiveUpAfterTheAnswer giveUp;
            SendServiceCommand(&page, watcher, remote.get(), c.command, &control, [] {});
            // `pressed` is read after SendServiceCommand returns.
            pressed = giveUp.Pressed();
        }
        EXPECT_TRUE(pressed) << "Give Up was pressed after the answer";
        // Even the wording is checked, so a message that slipped in could not say the change was
        // not made.
        for (const ShownMessage& shown : boxes.shown) {
            EXPECT_EQ(shown.text.find("was not"), std::string::npos) << shown.text;
            EXPECT_EQ(shown.text.find("Nothing was changed"), std::string::npos) << shown.text;
        }
        EXPECT_TRUE(boxes.shown.empty()) << "answered: nothing to report";
    }
}

TEST_F(RemotePageTest, ConnectRunsTheFarSheetAndAsksForTheRestartItNeeds)
{
    InitMacroLibrary();
    struct Case {
        const char* what;
        const char* shell; // null: the far hive's serve
        const char* workers; // typed on the far sheet's Performance page; null: Cancel
        int answer;          // to the restart question
        std::vector<std::string> messages;
    };
    // "true" as the shell answers nothing, so one message appears and no sheet runs. Cancel shows
    // nothing. With Workers 7, No leaves only the prompt. With Workers 9, Yes adds the failure,
    // because the far hive has no service.
    const std::vector<Case> cases = {
        {"nobody answers", "true", nullptr, 0,
         {"Cannot connect to far: the remote shell true gave no answer.\n\n" + std::string(kNoAccessAdvice)}},
        {"cancelled", nullptr, nullptr, 0, {}},
        {"no restart wanted", nullptr, "7", kIdNo, {kRestartPrompt}},
        {"no service to restart there", nullptr, "9", kIdYes, {kRestartPrompt, kRestartFailed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("VELMORA_REMOTE_SHELL", c.shell ? c.shell : m_serve.c_str(), 1);
        PageHarness<CRemotePage> shown(std::make_unique<CRemotePage>());
        auto* host = Control<QLineEdit>(*shown.page, 1047);
        auto* connect = Control<QPushButton>(*shown.page, 1048);
        ASSERT_TRUE(host && connect);
        // Connect stays disabled while the host field is empty.
        EXPECT_FALSE(connect->isEnabled()) << "no host, no Connect";
        Retype(host, "far");
        EXPECT_TRUE(connect->isEnabled());
        QString caption;
        std::vector<std::string> titles;
        shown.runner.steps.push_back([&](QDialog& dialog) {
            auto& sheet = static_cast<CPropertySheetPlus&>(dialog);
            caption = sheet.windowTitle();
            titles = TabTitles(sheet);
            if (!c.workers) {
                sheet.CancelButton()->click();
                return;
            }
            ClickTab(sheet, "Performance");
            Retype(Control<QLineEdit>(dialog, 1126), QString::fromLatin1(c.workers));
            QTest::mouseClick(sheet.OkButton(), Qt::LeftButton);
        });
        // An answer of 0 queues nothing, for cases that are never asked.
        if (c.answer)
            shown.boxes.answers.push_back(c.answer);
        QTest::mouseClick(connect, Qt::LeftButton);
        std::vector<std::string> messages;
        for (const ShownMessage& box : shown.boxes.shown)
            messages.push_back(box.text);
        EXPECT_EQ(messages, c.messages);
        // The far sheet runs once unless the shell was overridden, and only the "true" case
        // overrides it.
        EXPECT_EQ(shown.runner.runs, c.shell ? 0 : 1);
        // A restart marked on the far sheet must not set the local sheet's m_bRestart.
        EXPECT_EQ(shown.sheet.m_bRestart, 0) << "the far sheet's mark stays with it";
        if (c.shell)
            continue;
        EXPECT_EQ(caption, "Server Settings on far");
        EXPECT_EQ(std::count(titles.begin(), titles.end(), "Remote"), 0) << "only the local sheet has Remote";
        EXPECT_EQ(std::count(titles.begin(), titles.end(), "Web Remote"), 0);
        if (c.workers) {
            EXPECT_EQ(FarWorkers(), std::stoul(c.workers)) << "saved on the far hive";
        }
    }
    // After all cases the local hive still has no Workers value: QueryDword failing shows that
    // nothing far-bound was written locally.
    platform::RegistryKey product;
    std::uint32_t workers = 0;
    ASSERT_EQ(platform::RegistryKey::LocalMachine().Open(kProductKeyPath, product), 0);
    EXPECT_NE(product.QueryDword("Workers", workers), 0) << "nothing was written here";
}

// A connection that fails says why first, in the shell's own words (ssh's
// last line of errors), then only the advice that fits that cause, as a
// failure; what was typed stays.
TEST_F(RemotePageTest, AFailedConnectionShowsTheRemoteShellsOwnReason)
{
    // Only the first case needs ssh, but the whole test is skipped without it.
    if (::access("/usr/bin/ssh", X_OK) != 0)
        GTEST_SKIP() << "openssh-client is not installed";
    // A local port whose connections are refused, as the expected ssh text shows.
    RefusingPort refusing;
    const std::string port = std::to_string(refusing.port);
    const struct {
        std::string host;
        std::string shell;
        std::string text;
    } cases[] = {
        {"127.0.0.1",
         "ssh -p " + port + " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                            "-o ConnectTimeout=60 %h velmora-reg serve",
         "Cannot connect to 127.0.0.1: ssh: connect to host 127.0.0.1 port " + port +
             ": Connection refused.\n\nCheck that the remote machine is running and that it takes remote shell (ssh) "
             "logins."},
        {"127.0.0.1", "velmora-no-such-shell %h",
         "Cannot connect to 127.0.0.1: the remote shell velmora-no-such-shell is not installed.\n\nCheck the remote "
         "shell command this machine uses."},
        {"no such host", "velmora-no-such-shell %h",
         "Cannot connect to no such host: \"no such host\" is not a host name.\n\nCheck the host name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ::setenv("VELMORA_REMOTE_SHELL", c.shell.c_str(), 1);
        PageHarness<CRemotePage> shown(std::make_unique<CRemotePage>());
        Retype(Control<QLineEdit>(*shown.page, 1047), QString::fromStdString(c.host));
        Click(*shown.page, 1048);
        ASSERT_EQ(shown.boxes.shown.size(), 1u);
        EXPECT_EQ(shown.boxes.shown[0].text, c.text);
        // Failures carry OK plus the stop icon, not a question.
        EXPECT_EQ(shown.boxes.shown[0].type, kMbOk | kMbIconStop) << "shown as the failure it is";
        EXPECT_EQ(shown.runner.runs, 0);
        // The host field keeps what was typed after the failure.
        EXPECT_EQ(Control<QLineEdit>(*shown.page, 1047)->text().toStdString(), c.host) << "the host typed stays";
    }
}

} // namespace
