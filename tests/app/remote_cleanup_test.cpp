// A remote test run as a program of its own leaves nothing once it has
// ended, by itself or killed at its time-out: no far service, sshd, sshd session, ssh client
// or far side (each would come to this process, which takes in orphans),
// and no temporary folder.

#include "remote_live.h"

#include <gtest/gtest.h>

#include <QTest>

namespace {

// The temporary folders left in folder.
std::vector<std::string> Left(const std::string& folder)
{
    std::vector<std::string> left;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        left.push_back(entry.path().filename().string());
    return left;
}

TEST(RemoteLiveCleanup, ARemoteTestLeavesNoProcessOrFolderBehind)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "the remote tests start nothing without root";
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    TempDirectory temp;
    const std::string folder = temp / "tmp";
    std::filesystem::create_directories(folder);
    // Qt's own runtime folder, which it keeps, is not the test's.
    const std::string runtime = temp / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const struct {
        const char* test;
        bool killed; // as at a time-out, once the far service runs
    } rows[] = {
        // Far calls given up leave far sides and their channels to end.
        {"RemoteLiveTest.AFarServiceCommandGivenUpIsNeverCarriedOutLater", false},
        {"RemoteLiveTest.TheFarSheetsServicePageStopsAndStartsTheFarServiceAlone", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.test);
        platform::ChildStart start;
        start.arguments = {"env", "TMPDIR=" + folder, "XDG_RUNTIME_DIR=" + runtime, program,
                           std::string("--gtest_filter=") + row.test};
        platform::ChildProcess test;
        ASSERT_EQ(test.StartWithoutPipes(start), 0);
        if (row.killed) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    for (long pid : LiveDescendants())
                        if (ProcFile(pid, "comm") == "velmorad\n")
                            return true;
                    return test.TryReap();
                },
                static_cast<int>(UnderLoadMs(60000))))
                << "the far service started";
            ASSERT_EQ(::kill(test.Pid(), SIGKILL), 0);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return test.TryReap(); }, static_cast<int>(UnderLoadMs(300000))));
        EXPECT_EQ(test.ExitCode(), row.killed ? 128 + SIGKILL : 0);
        // Ended by itself, the test leaves nothing; killed, its guard soon ends what it left.
        const auto nothingLeft = [&] { return LiveDescendants().empty() && Left(folder).empty(); };
        // (What is left, if anything, is named below.)
        if (row.killed)
            static_cast<void>(QTest::qWaitFor(nothingLeft, static_cast<int>(UnderLoadMs(20000))));
        std::vector<std::string> processes;
        for (long pid : LiveDescendants())
            processes.push_back(std::to_string(pid) + " " + ProcFile(pid, "comm"));
        EXPECT_EQ(processes, std::vector<std::string>{}) << "processes left";
        EXPECT_EQ(Left(folder), std::vector<std::string>{}) << "folders left";
        // This test leaves nothing either.
        EXPECT_TRUE(EndDescendants());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
}

} // namespace
