// The child process runner against real children.
#include "spawn/spawn.h"

#include "daemon/service.h"

#include "fresh_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <ctime>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {
struct child_view {
    std::map<int, std::string> stdio;  // 0..2 -> target or "closed"
    std::vector<int> others;           // open descriptors above 2
    int argc = 0;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

child_view parse_report(const std::string& path)
{
    child_view view;
    std::istringstream in(slurp(path));
    std::string key, value;
    while (in >> key >> value) {
        if (key == "open")
            view.others.push_back(std::stoi(value));
        else if (key == "argc")
            view.argc = std::stoi(value);
        else
            view.stdio[std::stoi(key)] = value;
    }
    return view;
}

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Under user-mode emulation a child can exec a host program, but not another
// program of the emulated architecture unless binfmt_misc hands it to qemu.
bool can_exec_test_child()
{
    return std::getenv("TAVRIN_EMULATED") == nullptr || access("/proc/sys/fs/binfmt_misc/qemu-arm", F_OK) == 0;
}

#define NEEDS_TEST_CHILD()                                                                               \
    if (!can_exec_test_child())                                                                         \
    GTEST_SKIP() << "runs the emulated-architecture child fdreport, which qemu-user cannot exec without " \
                    "a binfmt_misc handler"

class Runner : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tavrin-spawn-XXXXXX";
        dir = mkdtemp(tmpl);
        report = dir + "/report";
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir;
    std::string report;
};
}  // namespace

TEST_F(Runner, WithoutRedirectionStdioIsDevNullAndNothingElseIsInherited)
{
    NEEDS_TEST_CHILD();
    // Descriptors the daemon holds (without close-on-exec) must not leak,
    // one above 255 among them (where a C library's fallback may stop).
    const int held[] = {open("/dev/zero", O_RDONLY), dup(1), fcntl(1, F_DUPFD, 300)};
    ASSERT_EQ(held[2], 300);
    const int status = run_program(FDREPORT_PATH, report.c_str(), nullptr);
    EXPECT_EQ(status, 0);
    const child_view v = parse_report(report);
    EXPECT_EQ(v.stdio.at(0), "/dev/null");
    EXPECT_EQ(v.stdio.at(1), "/dev/null");
    EXPECT_EQ(v.stdio.at(2), "/dev/null");
    EXPECT_TRUE(v.others.empty()) << "first leaked descriptor: " << (v.others.empty() ? -1 : v.others[0]);
    for (int fd : held)
        close(fd);
}

TEST_F(Runner, ChildGetsTheNullDeviceEvenWhenTheDaemonHasNoStandardInput)
{
    NEEDS_TEST_CHILD();
    // A daemon started with 0 closed: the child's "/dev/null" must not land
    // on 0, where tying the standard descriptors would close it again.
    in_fresh_process([this] {
        close(0);
        EXPECT_EQ(run_program(FDREPORT_PATH, report.c_str(), nullptr), 0);
        const child_view v = parse_report(report);
        EXPECT_EQ(v.stdio.at(0), "/dev/null");
        EXPECT_EQ(v.stdio.at(1), "/dev/null");
        EXPECT_EQ(v.stdio.at(2), "/dev/null");
    });
}

TEST_F(Runner, StandardDescriptorValuesInTheRecord)
{
    NEEDS_TEST_CHILD();
    redirect_stdout(0);
    redirect_stdout(2);
    run_program(FDREPORT_PATH, report.c_str(), nullptr);
    EXPECT_EQ(parse_report(report).stdio.at(1), "/dev/null") << "0 and 2 are ignored";

    const std::string out = dir + "/own-stdout";
    const int saved = dup(1);
    const int target = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(target, 1);
    close(target);
    redirect_stdout(1);
    run_program(FDREPORT_PATH, report.c_str(), nullptr);
    dup2(saved, 1);
    close(saved);
    EXPECT_TRUE(is_open(1)) << "the runner never closes the daemon's own standard descriptors";
    const child_view v = parse_report(report);
    EXPECT_EQ(v.stdio.at(1), out) << "1 inherits the daemon's standard output";
    EXPECT_EQ(v.stdio.at(0), "/dev/null");
    EXPECT_EQ(v.stdio.at(2), "/dev/null");
}

TEST_F(Runner, RedirectionsOwnTheirDescriptorsAboveTwo)
{
    const int fd = open("/dev/zero", O_RDONLY);
    redirect_stdout(fd);
    redirect_reset();
    EXPECT_FALSE(is_open(fd));
    redirect_stdout(1);
    redirect_reset();
    EXPECT_TRUE(is_open(1));

    // One stored and then replaced before any run is not left open.
    const int first = open("/dev/zero", O_RDONLY);
    const int second = open("/dev/zero", O_RDONLY);
    redirect_stdout(first);
    redirect_stdout(second);
    EXPECT_FALSE(is_open(first));
    redirect_reset();
    EXPECT_FALSE(is_open(second));
}

TEST_F(Runner, FailedExecExitsWithCodeOneAndWritesNothing)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    redirect_stdout(fds[1]);
    EXPECT_EQ(run_program("/nonexistent/tool", "arg", nullptr), 256);
    char byte;
    EXPECT_EQ(read(fds[0], &byte, 1), 0) << "a failed exec writes nothing";
    close(fds[0]);
    EXPECT_EQ(run_program("no-such-tool-on-path", nullptr), 256);
}

TEST_F(Runner, PathLookupAndExitStatus)
{
    EXPECT_EQ(run_program("sh", "-c", "exit 3", nullptr), 3 << 8);
    EXPECT_EQ(run_program("true", nullptr), 0);
}

TEST_F(Runner, AtMost62ArgumentsReachTheChild)
{
    NEEDS_TEST_CHILD();
    std::vector<std::string> args(70, "x");
    args[0] = report;
    const char* a[71];
    for (size_t i = 0; i < args.size(); ++i)
        a[i] = args[i].c_str();
    a[70] = nullptr;
#define A10(i) a[i], a[i + 1], a[i + 2], a[i + 3], a[i + 4], a[i + 5], a[i + 6], a[i + 7], a[i + 8], a[i + 9]
    EXPECT_EQ(run_program(FDREPORT_PATH, A10(0), A10(10), A10(20), A10(30), A10(40), A10(50), A10(60), nullptr), 0);
    EXPECT_EQ(parse_report(report).argc, 63) << "the path and 62 arguments";
    EXPECT_EQ(run_program(FDREPORT_PATH, A10(0), A10(10), A10(20), A10(30), A10(40), a[50], nullptr), 0);
    EXPECT_EQ(parse_report(report).argc, 52);
#undef A10
}

namespace {
double seconds_since(const timespec& start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Sends SIGTERM to the calling thread after `delay_ms`, as a stop request
// reaches the daemon's one thread; then `repeats` more, `every_ms` apart,
// as a supervisor that repeats its request.
std::thread stop_after(int delay_ms, int repeats = 0, int every_ms = 100)
{
    install_stop_signals();
    const pthread_t target = pthread_self();
    return std::thread([target, delay_ms, repeats, every_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        pthread_kill(target, SIGTERM);
        for (int i = 0; i < repeats; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
            pthread_kill(target, SIGTERM);
        }
    });
}
}  // namespace

TEST_F(Runner, QueryStillRunningWhenTheStopGraceEndsIsEndedWithItsPipeline)
{
    in_fresh_process([this] {
        const std::string group = dir + "/group";
        // qemu-user does not take this: there the orphans go to the
        // machine's init, and the group is checked on the emulated router.
        const bool reaps_orphans = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        std::thread stop = stop_after(300);
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        // A pipeline that never ends, as a tool blocked on a hung daemon.
        const std::string hang = "echo $$ > " + group + "; sleep 60 | sleep 60";
        const query_result hung = run_query(nullptr, "/bin/sh", "-c", hang.c_str(), nullptr);
        const double grace = seconds_since(start) - 0.3;
        stop.join();
        EXPECT_EQ(hung.end, query_end::abandoned);
        EXPECT_TRUE(WIFSIGNALED(hung.status) && WTERMSIG(hung.status) == SIGKILL) << hung.status;
        // Never under 2 s; a busy machine only makes it late (the signal or
        // the wake-up), a 3 s grace breaks 2.9 s.
        EXPECT_TRUE(grace >= 1.999 && grace < 2.9) << grace;
        const pid_t pgid = std::stoi(slurp(group));
        // The pipeline's members, orphaned by the shell, come here to be
        // reaped: once they are, none of the group is left.
        for (int i = 0; reaps_orphans && i < 100 && kill(-pgid, 0) == 0; ++i) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            usleep(10000);
        }
        if (reaps_orphans) {
            EXPECT_EQ(kill(-pgid, 0), -1) << "a process of the query's group survived";
        }

        // Nothing more is started, and what was handed to it is closed.
        const std::string later = dir + "/later";
        const int fd = dup(1);
        redirect_stdout(fd);
        const query_result refused = run_query(nullptr, "/bin/sh", "-c", ("touch " + later).c_str(), nullptr);
        EXPECT_EQ(refused.end, query_end::abandoned);
        EXPECT_NE(access(later.c_str(), F_OK), 0) << "started after the grace";
        EXPECT_FALSE(is_open(fd));
    });
}

TEST_F(Runner, QueryThatEndsWithinTheGraceCountsAsUsual)
{
    in_fresh_process([] {
        std::thread stop = stop_after(200);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        redirect_stdout(fds[1]);
        EXPECT_EQ(run_program("/bin/sh", "-c", "sleep 0.6; echo done", nullptr), 0);
        stop.join();
        char answer[8] = {};
        EXPECT_EQ(read(fds[0], answer, sizeof answer - 1), 5);
        EXPECT_STREQ(answer, "done\n");
        close(fds[0]);
        EXPECT_EQ(run_program("/bin/sh", "-c", "exit 3", nullptr), 3 << 8) << "still within the grace";
    });
}

TEST_F(Runner, WithoutAStopAQueryHasNoTimeLimit)
{
    in_fresh_process([] {
        install_stop_signals();
        EXPECT_EQ(run_program("/bin/sh", "-c", "sleep 2.3", nullptr), 0);
    });
}

TEST_F(Runner, QueriesAfterAStopShareOneDeadline)
{
    // The second query of an iteration gets what is left of the grace; the
    // third is not started. Stop signals repeated all along neither shorten
    // nor lengthen it.
    in_fresh_process([this] {
        std::thread stop = stop_after(100, 15, 100);
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        EXPECT_EQ(run_program("/bin/sh", "-c", "sleep 1.2", nullptr), 0);
        const query_result second = run_query(nullptr, "/bin/sh", "-c", "sleep 60", nullptr);
        const double grace = seconds_since(start) - 0.1;
        stop.join();
        EXPECT_EQ(second.end, query_end::abandoned);
        EXPECT_TRUE(grace >= 1.999 && grace < 2.9) << grace << ": the grace began again with a later signal";
    });
}

TEST_F(Runner, ChildStartsWithTheDaemonsSignalMaskNotTheRunners)
{
    // The runner blocks SIGCHLD and the stop signals while it waits; a tool
    // must not inherit that, or it could not be stopped by them.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    redirect_stdout(fds[1]);
    ASSERT_EQ(run_program("/bin/sh", "-c", "grep SigBlk /proc/self/status", nullptr), 0);
    char line[64] = {};
    ASSERT_GT(read(fds[0], line, sizeof line - 1), 0);
    close(fds[0]);
    EXPECT_STREQ(line, "SigBlk:\t0000000000000000\n");
}

TEST(Signals, StartUpUndoesAnIgnoredSigchldAndBlockedStopSignals)
{
    // A start script's `trap '' CHLD`, or a supervisor's blocked mask:
    // children would be reaped by the kernel and never waited for, and a
    // stop request would never arrive.
    in_fresh_process([] {
        signal(SIGCHLD, SIG_IGN);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigprocmask(SIG_BLOCK, &stop, nullptr);
        install_stop_signals();
        EXPECT_EQ(run_program("/bin/sh", "-c", "sleep 0.2; exit 4", nullptr), 4 << 8);
        sigset_t now;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        EXPECT_FALSE(sigismember(&now, SIGTERM));
        kill(getpid(), SIGTERM);
        EXPECT_EQ(got_signal.load(), SIGTERM);
    });
}
