// What does running an operation on both arms at once add to the arms' own work?
//
// Every parallel paired operation starts one thread per arm and joins both; there is no pool. With arms whose
// call does nothing, the whole cost of a call is the dispatch: this prints its median and p99 per call, next
// to the same call run in sequence on the caller's thread, and the cost of a parallel call whose first arm
// fails (conversion of the exception included). Target: well under a millisecond per call, so that it stays
// negligible beside a remote request (a loopback round trip) or the 1 ms control period.
//
//   zolt_parallel_dispatch [calls]   (default 5000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "dispatch.h"

namespace {

using Clock = std::chrono::steady_clock;
using varnik::zolt::dispatch::Catch;

constexpr const char* kScope = "varnik::zolt::RobotPair::Op";
using Clauses = Catch<std::invalid_argument, std::logic_error, std::runtime_error>;

struct Figures {
    double median_us;
    double p99_us;
};

template <typename Call> Figures Measure(int calls, Call&& call)
{
    std::vector<double> samples_us;
    samples_us.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        call();
        samples_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples_us.begin(), samples_us.end());
    const auto at = [&](double quantile) {
        return samples_us[static_cast<std::size_t>(quantile * static_cast<double>(samples_us.size() - 1))];
    };
    return {at(0.5), at(0.99)};
}

void Print(const char* what, const Figures& figures)
{
    std::printf("%-34s median %8.1f us   p99 %8.1f us\n", what, figures.median_us, figures.p99_us);
}

} // namespace

int main(int argc, char** argv)
{
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
    int work = 0;
    auto nothing = [&work](auto) { work += 0; };
    auto first_fails = [](auto of) {
        if constexpr (std::is_same_v<decltype(of), varnik::zolt::dispatch::First>) {
            throw std::runtime_error("[varnik::oka::Robot::Op] Failed to deliver the request");
        }
    };

    std::printf("per paired call, %d calls, arms that do nothing\n", calls);
    Print("in sequence (caller's thread)",
        Measure(calls, [&] { varnik::zolt::dispatch::InSequence<Clauses>(kScope, nothing); }));
    Print("in parallel (two threads)",
        Measure(calls, [&] { varnik::zolt::dispatch::InParallel<Clauses>(kScope, nothing); }));
    Print("in parallel, first arm fails", Measure(calls, [&] {
        try {
            varnik::zolt::dispatch::InParallel<Clauses>(kScope, first_fails);
        } catch (const std::runtime_error&) {
        }
    }));
    return 0;
}
