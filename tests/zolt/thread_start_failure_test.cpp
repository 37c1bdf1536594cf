// When the thread library refuses a new thread, its std::system_error leaves a parallel paired operation
// unconverted (although it is a std::runtime_error), and only after an arm whose task did start has ended.
//
// The refusal is staged by this program's own pthread_create, which the standard library's threads reach
// before the C library's: while `refusals` is above zero it fails with EAGAIN, otherwise it hands over. The
// sanitizers intercept pthread_create themselves, so under them the test is skipped.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arm_pair.h"
#include "fake_arm.h"

#include "sanitized.h"

#define VARNIK_THREAD_START_STAGED (!VARNIK_SANITIZED)

namespace {
// Thread starts still to go through before the refusals begin, and how many to refuse then.
std::atomic<int> starts_before_refusal{0};
std::atomic<int> refusals{0};
} // namespace

#if VARNIK_THREAD_START_STAGED
extern "C" int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real_create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (refusals.load() > 0 && starts_before_refusal.fetch_sub(1) <= 0 && refusals.fetch_sub(1) > 0) {
        return EAGAIN;
    }
    return real_create(thread, attributes, start, argument);
}
#endif

namespace varnik::zolt::test {
namespace {

using std::chrono::milliseconds;

TEST(ThreadStartFailure, PassesThroughUnconverted)
{
    if (!VARNIK_THREAD_START_STAGED) {
        GTEST_SKIP() << "the sanitizer owns pthread_create";
    }
    const struct {
        const char* label;
        int starts_before_refusal;
        std::function<void(ArmPair<FakeArm>&)> call;
        std::vector<std::string> first_calls, second_calls;
    } cases[] = {
        {"second arm's thread refused: the first arm's call still ends", 1,
            [](ArmPair<FakeArm>& pair) { pair.SwitchMode(oka::Mode::NRT_PLAN_EXECUTION); }, {"SwitchMode(7)"},
            {}},
        {"first arm's thread refused: nothing runs", 0,
            [](ArmPair<FakeArm>& pair) { pair.SwitchMode(oka::Mode::NRT_PLAN_EXECUTION); }, {}, {}},
        {"selecting form, second refused", 1,
            [](ArmPair<FakeArm>& pair) {
                pair.StopPlan({true, true});
            },
            {"StopPlan()"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ArmPair<FakeArm> pair;
        pair.first = std::make_shared<FakeArm>();
        pair.second = std::make_shared<FakeArm>();
        // A slow first arm: its call must have ended by the time the refusal leaves.
        std::atomic<bool> first_ended{false};
        pair.first->failure = [&first_ended] {
            std::this_thread::sleep_for(milliseconds(100));
            first_ended = true;
        };

        starts_before_refusal = c.starts_before_refusal;
        refusals = 1;
        try {
            c.call(pair);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::system_error& error) {
            EXPECT_EQ(typeid(error), typeid(std::system_error));
            EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
            EXPECT_EQ(std::string(error.what()).find("[varnik::zolt"), std::string::npos) << error.what();
        }
        refusals = 0;
        EXPECT_EQ(pair.first->calls(), c.first_calls);
        EXPECT_EQ(first_ended.load(), !c.first_calls.empty());
        EXPECT_EQ(pair.second->calls(), c.second_calls);
    }
}

} // namespace
} // namespace varnik::zolt::test
