// Resident memory of one started client: the process's resident set before a client exists and after it
// has started and connected to the simulated arm controller (in another process), and the same for a second
// client, which no longer pays for the library's one-time set-up. Then what stays behind when clients come
// and go: the resident set after 5 and after 50 cycles of starting a client and destroying it. A process that
// reconnects its arms again and again must not grow without bound.
//
//   client_memory

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "bench_support.h"
#include "varnik/oka_impl/oka_client.h"

namespace {

// Starts a client and uses each of its services once, so that every buffer it owns has been touched.
std::unique_ptr<varnik::oka_impl::OKAClient> StartedClient(
    const std::string& serial, std::chrono::milliseconds settle = std::chrono::milliseconds(500))
{
    auto client = std::make_unique<varnik::oka_impl::OKAClient>(varnik::bench::kLoopback, false);
    client->Init(serial, false);
    std::string version;
    varnik::oka::RobotInfo info{};
    std::vector<std::string> lines;
    client->operations_rpc.RequestServerVersion(version);
    client->operations_rpc.RequestRobotInfo(info);
    client->data_rpc.RequestPtStates(lines);
    client->data_stream.GetRobotStates();
    std::this_thread::sleep_for(settle);
    return client;
}

} // namespace

int main()
{
    varnik::bench::PinDdsEnvironment();
    try {
        const std::string first_serial = varnik::bench::BenchSerial("mem", 0);
        const std::string second_serial = varnik::bench::BenchSerial("mem", 1);
        varnik::bench::ArmsimProcess arm({first_serial, second_serial});

        const long before = varnik::bench::ResidentKiB();
        auto first = StartedClient(first_serial);
        const long with_one = varnik::bench::ResidentKiB();
        auto second = StartedClient(second_serial);
        const long with_two = varnik::bench::ResidentKiB();

        std::printf("resident set before any client:   %8ld KiB\n", before);
        std::printf(
            "one started client:             + %8ld KiB (library set-up included)\n", with_one - before);
        std::printf("a second started client:        + %8ld KiB\n", with_two - with_one);
        first.reset();
        second.reset();

        // Clients started and destroyed one after the other, as a program that reconnects would.
        const long before_cycles = varnik::bench::ResidentKiB();
        long after_five = 0;
        for (int cycle = 1; cycle <= 50; ++cycle) {
            StartedClient(first_serial, std::chrono::milliseconds(0)).reset();
            if (cycle == 5) {
                after_five = varnik::bench::ResidentKiB();
            }
        }
        const long after_fifty = varnik::bench::ResidentKiB();
        std::printf("resident set before the cycles:   %8ld KiB\n", before_cycles);
        std::printf(
            "after 5 start/destroy cycles:     %8ld KiB (+ %ld)\n", after_five, after_five - before_cycles);
        std::printf(
            "after 50 start/destroy cycles:    %8ld KiB (+ %ld)\n", after_fifty, after_fifty - before_cycles);
        std::printf("after 50 / after 5:               %8.2f\n",
            static_cast<double>(after_fifty) / static_cast<double>(after_five));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
