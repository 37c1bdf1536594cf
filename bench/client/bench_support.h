#pragma once

// What the client benchmarks share: the simulated arm controller in a process of its own, the summary of a
// set of timings, and the process's resident memory.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnik/sim/locations.h"

namespace varnik::bench {

inline const std::vector<std::string> kLoopback{"127.0.0.1"};

// The benchmarks pin their own DDS environment, like the tests.
inline void PinDdsEnvironment()
{
    for (const char* name : {"FASTRTPS_DEFAULT_PROFILES_FILE", "FASTDDS_ENVIRONMENT_FILE",
             "ROS_DISCOVERY_SERVER", "ROS_SUPER_CLIENT", "FASTDDS_STATISTICS"}) {
        unsetenv(name);
    }
    setenv("SKIP_DEFAULT_XML", "1", 1);
}

// VmRSS of this process, in KiB.
inline long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            long kib = 0;
            fields >> kib;
            return kib;
        }
    }
    return -1;
}

// A serial number of this run only.
inline std::string BenchSerial(const std::string& tag, int index)
{
    return "B" + tag + "-" + std::to_string(getpid()) + "_" + std::to_string(index);
}

// armsim serving the given serial numbers on loopback until this object goes.
class ArmsimProcess {
public:
    explicit ArmsimProcess(const std::vector<std::string>& serials)
    {
        int out[2];
        if (pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> args{varnik::sim::ArmsimProgramPath()};
        for (const auto& serial : serials) {
            args.push_back("--serial");
            args.push_back(serial);
        }
        args.push_back("--whitelist");
        args.push_back("127.0.0.1");
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int rc
            = posix_spawn(&pid_, varnik::sim::ArmsimProgramPath(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start armsim");
        }
        // Wait for its ready line.
        std::string output;
        char c = 0;
        while (output.find("armsim ready") == std::string::npos && read(out[0], &c, 1) == 1) {
            output.push_back(c);
        }
        close(out[0]);
        if (output.find("armsim ready") == std::string::npos) {
            throw std::runtime_error("armsim did not come up");
        }
    }

    ~ArmsimProcess()
    {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    ArmsimProcess(const ArmsimProcess&) = delete;
    ArmsimProcess& operator=(const ArmsimProcess&) = delete;

private:
    pid_t pid_ = 0;
};

struct Summary {
    double median_us;
    double p99_us;
};

inline Summary Summarise(std::vector<double> samples_us)
{
    std::sort(samples_us.begin(), samples_us.end());
    const auto at = [&](double q) {
        return samples_us[static_cast<size_t>(q * static_cast<double>(samples_us.size() - 1))];
    };
    return {at(0.5), at(0.99)};
}

inline double MicrosecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Prints both summaries and their median ratio; true when the ratio is within the limit.
inline bool Report(const char* ours_name, const std::vector<double>& ours, const char* bare_name,
    const std::vector<double>& bare, double limit)
{
    const Summary a = Summarise(ours);
    const Summary b = Summarise(bare);
    const double ratio = a.median_us / b.median_us;
    std::printf("samples per kind: %zu\n", ours.size());
    std::printf("%-28s median %9.1f us   p99 %9.1f us\n", ours_name, a.median_us, a.p99_us);
    std::printf("%-28s median %9.1f us   p99 %9.1f us\n", bare_name, b.median_us, b.p99_us);
    std::printf("median ratio %.3f (limit %.1f): %s\n", ratio, limit, ratio <= limit ? "within" : "EXCEEDED");
    return ratio <= limit;
}

} // namespace varnik::bench
