// Resident memory of a process that builds, connects and destroys a robot pair again and again, as a Python
// session that reconnects its arms does. Two simulated arms (armsim, a process of its own) serve every
// cycle. Printed: the resident set before the first pair, after 5 and after 50 cycles, and their ratio.
// Targets: under 200 MB after 50 cycles, and within 1.5 x the resident set after 5.
//
//   zolt_pair_memory [cycles]   (default 50; the figure after 5 is printed when there are that many)

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "bench_support.h"
#include "varnik/zolt/robot_pair.h"

namespace {

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

} // namespace

int main(int argc, char** argv)
{
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    varnik::bench::PinDdsEnvironment();
    spdlog::set_level(spdlog::level::warn);
    try {
        const std::pair<std::string, std::string> serials{
            "Zerak4-" + std::to_string(getpid()) + "81", "Zerak4-" + std::to_string(getpid()) + "82"};
        varnik::bench::ArmsimProcess armsim({serials.first, serials.second});
        const std::pair<std::array<double, 3>, std::array<double, 3>> translations{
            {0.0, 0.35, 0.0}, {0.0, -0.35, 0.0}};

        const long before = varnik::bench::ResidentKiB();
        long after_five = -1;
        for (int cycle = 1; cycle <= cycles; ++cycle) {
            {
                varnik::zolt::RobotPair pair(serials, translations, varnik::bench::kLoopback);
                pair.states();
            }
            if (cycle == 5) {
                after_five = varnik::bench::ResidentKiB();
            }
        }
        const long after_all = varnik::bench::ResidentKiB();

        std::printf("resident set before the first pair: %8.1f MiB\n", MiB(before));
        if (after_five >= 0) {
            std::printf("after 5 cycles:                     %8.1f MiB\n", MiB(after_five));
        }
        std::printf("after %d cycles:                    %8.1f MiB\n", cycles, MiB(after_all));
        if (after_five > 0) {
            const double ratio = static_cast<double>(after_all) / static_cast<double>(after_five);
            const bool met = MiB(after_all) < 200.0 && ratio <= 1.5;
            std::printf("after %d / after 5:                 %8.2f   (targets: < 200 MiB, <= 1.5): %s\n",
                cycles, ratio, met ? "met" : "NOT met");
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
