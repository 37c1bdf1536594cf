// The armsim program: reports ready, stops cleanly on a signal, refuses bad options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "unique_serial.h"
#include "varnik/sim/locations.h"

namespace {

using Clock = std::chrono::steady_clock;

// A spawned armsim process and the read end of the pipe that carries its standard output; a failed
// pipe leaves both at -1, and a failed fork leaves pid at -1, which the tests' ASSERT_GT on pid
// catches.
struct Child {
    pid_t pid = -1;
    int out = -1; // the child's standard output
};

// Forks and execs the armsim program with `args` after its own path, giving the parent a pipe on
// the child's stdout and discarding the child's stderr.
Child Spawn(const std::vector<std::string>& args)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        // Standard output now refers to the pipe's write end, so both original pipe descriptors
        // can be closed below without cutting the child off from it.
        dup2(pipe_fds[1], STDOUT_FILENO);
        int quiet
            = open("/dev/null", O_WRONLY); // the usage text of the refused cases is not the test's output
        if (quiet >= 0)
            dup2(quiet, STDERR_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char*> argv;
        // argv[0] is the program path; execv needs the array to end with a null pointer, pushed
        // after the arguments.
        argv.push_back(const_cast<char*>(varnik::sim::ArmsimProgramPath()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(varnik::sim::ArmsimProgramPath(), argv.data());
        // Reached only if execv failed; _exit keeps the child from running the test framework's
        // cleanup or further tests.
        _exit(127);
    }
    // The parent must drop its copy of the write end; otherwise read() would never see end-of-file
    // after the child exits, and ReadUntil would wait out its full timeout.
    close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
}

// Reads the child's output until `needle` shows up or `timeout` passes; returns all that was read.
std::string ReadUntil(int fd, const std::string& needle, std::chrono::milliseconds timeout)
{
    std::string text;
    const auto deadline = Clock::now() + timeout;
    // Stops at the first of three events: the needle appears, the deadline passes, or read returns
    // 0 or an error. The 50 ms poll lets the deadline be rechecked while the child stays silent.
    // One read may bring more than the needle (two lines at once), and all of it is returned,
    // which the exact-match checks below depend on.
    while (text.find(needle) == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Waits for the child to exit; -1 when it is still running after `timeout` (it is then killed).
int WaitExit(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    // Polls every 10 ms; an exit by signal reports 128. On timeout the blocking waitpid after
    // SIGKILL reaps the child so no zombie is left.
    while (Clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST(Armsim, ReportsReadyAndStopsOnASignal)
{
    // Either signal must end the program with exit code 0.
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        const std::string a = varnik::test::UniqueSerial(), b = varnik::test::UniqueSerial();
        Child child = Spawn({"--serial", a, "--serial", b, "--whitelist", "127.0.0.1"});
        ASSERT_GT(child.pid, 0);
        // The ready line names the serials in the order they were passed.
        const std::string out = ReadUntil(child.out, "\n", std::chrono::milliseconds(10000));
        EXPECT_EQ(out, "armsim ready: " + a + " " + b + "\n");
        // SIGUSR1 must produce a line containing "paused" without ending the program, since the
        // signal that follows still expects a clean exit.
        kill(child.pid, SIGUSR1);
        EXPECT_NE(
            ReadUntil(child.out, "\n", std::chrono::milliseconds(5000)).find("paused"), std::string::npos);
        kill(child.pid, signal_number);
        EXPECT_EQ(WaitExit(child.pid, std::chrono::milliseconds(5000)), 0);
        close(child.out);
    }
}

// Two bases, one per arm, plus a spring given as "1000:0.5"; the program must still reach its
// ready line.
TEST(Armsim, TwoArmsHoldingASpringComeUp)
{
    const std::string a = varnik::test::UniqueSerial(), b = varnik::test::UniqueSerial();
    Child child = Spawn({"--serial", a, "--serial", b, "--whitelist", "127.0.0.1", "--spring", "1000:0.5",
        "--base", "0,0.25,0", "--base", "0,-0.25,0"});
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(
        ReadUntil(child.out, "\n", std::chrono::milliseconds(10000)), "armsim ready: " + a + " " + b + "\n");
    kill(child.pid, SIGTERM);
    EXPECT_EQ(WaitExit(child.pid, std::chrono::milliseconds(5000)), 0);
    close(child.out);
}

TEST(Armsim, RefusesBadOptions)
{
    // Every case must make the program exit with code 2; the usage text it prints goes to
    // /dev/null.
    const std::vector<std::vector<std::string>> cases = {
        {}, // no serial
        {"--serial", "Zerak4-1", "--dof", "0"}, {"--serial", "Zerak4-1", "--bogus"},
        {"--serial", "Zerak4-1", "--delay", "3"}, {"--serial", "Zerak4-1", "--wrong-id", "3:x"}, {"--serial"},
        {"--serial", "Zerak4-1", "--spring", "1000:0.5"}, // one arm
        {"--serial", "Zerak4-1", "--serial", "Zerak4-2", "--spring", "1000"},
        {"--serial", "Zerak4-1", "--serial", "Zerak4-2", "--base", "1,2"},
        {"--serial", "Zerak4-1", "--base", "1,2,3", "--base", "0,0,0"}, // more bases than arms
    };
    for (const auto& args : cases) {
        Child child = Spawn(args);
        ASSERT_GT(child.pid, 0);
        // The last argument is printed on failure to tell the cases apart.
        EXPECT_EQ(WaitExit(child.pid, std::chrono::milliseconds(5000)), 2)
            << (args.empty() ? "" : args.back());
        // Each case's pipe is closed so descriptors don't pile up across the loop.
        close(child.out);
    }
}

} // namespace
