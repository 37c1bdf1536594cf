// The gripper pair's operations on stand-in grippers: which arms take part (the pair's own enabled flags,
// the selection), the order of the in-sequence forms, the error chosen when both arms fail in parallel, and
// each operation's clause list.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gripper_pair_ops.h"
#include "test_support.h"

namespace varnik::zolt::test {
namespace {

using std::chrono::milliseconds;

// What a stand-in gripper is built on: the failure its construction meets, if any.
struct StandInRobot {
    // A non-empty text makes FakeGripper's constructor throw runtime_error carrying it; an empty
    // text lets construction succeed.
    std::string construction_error;
};

// Each arm gets its own object, so a test can give one arm a construction error without touching
// the other.
struct StandInArms {
    std::shared_ptr<StandInRobot> first = std::make_shared<StandInRobot>();
    std::shared_ptr<StandInRobot> second = std::make_shared<StandInRobot>();
};

// A stand-in for varnik::oka::Gripper: records each call and throws what `failure` throws.
class FakeGripper {
public:
    // Only the error text is read here; the robot itself is not kept.
    explicit FakeGripper(const StandInRobot& robot)
    {
        if (!robot.construction_error.empty()) {
            throw std::runtime_error(robot.construction_error);
        }
    }

    // Runs after the call is logged and after the delay, so a failing call still appears in
    // calls().
    std::function<void()> failure;
    // Makes one arm slower, so a test can check that a parallel operation waits for both arms
    // before rethrowing.
    milliseconds delay{0}; // before each call returns
    oka::GripperParams params_answer{};
    oka::GripperStates states_answer{};

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    void Enable(const std::string& name) { Call("Enable(" + name + ")"); }
    void Disable() { Call("Disable"); }
    void Init() { Call("Init"); }
    // std::to_string prints six decimals, so a force of 10 is logged as "Grasp(10.000000)", and
    // the expected strings use that form.
    void Grasp(double force) { Call("Grasp(" + std::to_string(force) + ")"); }
    void Move(double width, double velocity, double force_limit)
    {
        Call("Move(" + std::to_string(width) + "," + std::to_string(velocity) + ","
            + std::to_string(force_limit) + ")");
    }
    void Stop() { Call("Stop"); }
    // params and states are not logged, so calls() holds only the commands.
    oka::GripperParams params() const { return params_answer; }
    oka::GripperStates states() const { return states_answer; }

private:
    // The lock is released before sleeping, so the test thread's calls() is not held up by a
    // delayed call.
    void Call(const std::string& text)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(text);
        }
        std::this_thread::sleep_for(delay);
        if (failure) {
            failure();
        }
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

using Grippers = GrippersOf<FakeGripper>;
using Calls = std::vector<std::string>;

// Builds a pair over fresh arms with no construction errors, then overwrites its enabled flags
// directly, so a test can start from any enabled state without calling Enable.
std::unique_ptr<Grippers> MakeGrippers(std::pair<bool, bool> enabled = {true, true})
{
    auto grippers = std::make_unique<Grippers>(StandInArms{});
    grippers->enabled = enabled;
    return grippers;
}

// Gives a hook that throws Error with the message each time it runs; the message is captured by
// value, so it outlives the caller's string.
template <typename Error> std::function<void()> Throws(const std::string& message)
{
    return [message] { throw Error(message); };
}

// Both arms are set to fail, yet only the first arm's error is expected, tagged "(first)", with
// the oka prefix replaced by the pair's. Clearing it then shows the second arm's error with its
// own tag.
TEST(GripperPairOps, ConstructionBuildsFirstThenSecondAndNamesTheArmThatFailed)
{
    StandInArms arms;
    arms.first->construction_error = "[varnik::oka::Device] Failed to access the robot";
    arms.second->construction_error = "[varnik::oka::Device] second fails too";
    varnik::test::ExpectThrowExactly<std::runtime_error>(
        [&] { Grippers grippers(arms); }, "[varnik::zolt::GripperPair](first) Failed to access the robot");
    arms.first->construction_error.clear();
    varnik::test::ExpectThrowExactly<std::runtime_error>(
        [&] { Grippers grippers(arms); }, "[varnik::zolt::GripperPair](second) second fails too");
}

TEST(GripperPairOps, EnabledFlagsFollowWhatThePairDid)
{
    struct Case {
        const char* name;
        std::pair<std::string, std::string> names;
        std::pair<Calls, Calls> enable_calls;
        std::pair<bool, bool> enabled;
    };
    // An empty name skips that arm: it gets no Enable call and its flag stays false, e.g. "second
    // only" logs nothing on the first arm.
    const Case cases[] = {
        {"both", {"G1", "G2"}, {{"Enable(G1)"}, {"Enable(G2)"}}, {true, true}},
        {"second only", {"", "G2"}, {{}, {"Enable(G2)"}}, {false, true}},
        {"none", {"", ""}, {{}, {}}, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both flags start false, so the flags checked after Enable show only what Enable set.
        auto grippers = MakeGrippers({false, false});
        grippers->Enable(c.names);
        EXPECT_EQ(grippers->first->calls(), c.enable_calls.first);
        EXPECT_EQ(grippers->second->calls(), c.enable_calls.second);
        EXPECT_EQ(grippers->enabled, c.enabled);

        // Only the enabled arms take part in the simultaneous operations; none enabled sends nothing.
        grippers->Init();
        // In each pair argument the first value goes to the first arm and the second to the
        // second, e.g. Grasp({10, 20}) logs "Grasp(20.000000)" on the second arm.
        grippers->Grasp({10, 20});
        grippers->Move({0.01, 0.02}, {0.05, 0.06}, {30, 40});
        grippers->Stop();
        // The expected log per arm is its Enable calls, followed by the four commands only if that
        // arm ended up enabled; the "none" case expects both logs empty.
        auto expected = c.enable_calls;
        if (c.enabled.first) {
            expected.first.insert(expected.first.end(),
                {"Init", "Grasp(10.000000)", "Move(0.010000,0.050000,30.000000)", "Stop"});
        }
        if (c.enabled.second) {
            expected.second.insert(expected.second.end(),
                {"Init", "Grasp(20.000000)", "Move(0.020000,0.060000,40.000000)", "Stop"});
        }
        EXPECT_EQ(grippers->first->calls(), expected.first);
        EXPECT_EQ(grippers->second->calls(), expected.second);
    }
}

TEST(GripperPairOps, InSequenceTheFirstArmsFailureLeavesTheSecondUntouchedAndItsFlagAsItWas)
{
    auto grippers = MakeGrippers({false, false});
    grippers->first->failure = Throws<std::invalid_argument>(
        "[varnik::oka::Gripper::Enable] The specified gripper [Nope] does not exist");
    // The rethrown error keeps invalid_argument but swaps the "[varnik::oka::Gripper::Enable]"
    // prefix for the pair's own, tagged "(first)".
    varnik::test::ExpectThrowExactly<std::invalid_argument>(
        [&] {
            grippers->Enable({"Nope", "G2"});
        },
        "[varnik::zolt::GripperPair::Enable](first) The specified gripper [Nope] does not exist");
    // In sequence, the first arm's throw keeps the second arm from being called at all.
    EXPECT_TRUE(grippers->second->calls().empty());
    EXPECT_EQ(grippers->enabled, (std::pair{false, false}));

    // Disable reaches a selected arm whatever its flag, and a failed Disable keeps the flag.
    grippers = MakeGrippers({false, true});
    // The first flag is false, yet the selected first arm is still called; its failure leaves both
    // flags unchanged.
    grippers->first->failure = Throws<std::logic_error>("[varnik::oka::Gripper::Disable] No gripper enabled");
    varnik::test::ExpectThrowExactly<std::logic_error>(
        [&] {
            grippers->Disable({true, true});
        },
        "[varnik::zolt::GripperPair::Disable](first) No gripper enabled");
    EXPECT_TRUE(grippers->second->calls().empty());
    EXPECT_EQ(grippers->enabled, (std::pair{false, true}));

    grippers->first->failure = nullptr;
    grippers->second->failure
        = Throws<std::runtime_error>("[varnik::oka::Gripper::Disable] Failed to deliver the request");
    varnik::test::ExpectThrowExactly<std::runtime_error>(
        [&] {
            grippers->Disable({true, true});
        },
        "[varnik::zolt::GripperPair::Disable](second) Failed to deliver the request");
    // The second arm's failed Disable leaves its flag true.
    EXPECT_EQ(grippers->enabled, (std::pair{false, true}));
    grippers->second->failure = nullptr;
    // Selecting only the second arm calls and clears only that arm.
    grippers->Disable({false, true});
    EXPECT_EQ(grippers->enabled, (std::pair{false, false}));
}

TEST(GripperPairOps, InParallelTheFirstArmsErrorWinsOnceTheSecondHasEnded)
{
    auto grippers = MakeGrippers();
    grippers->first->failure = Throws<std::invalid_argument>(
        "[varnik::oka::Gripper::Grasp] Input parameter [force] is outside the valid range");
    grippers->second->failure
        = Throws<std::runtime_error>("[varnik::oka::Gripper::Grasp] Failed to deliver the request");
    // The second arm finishes 200 ms after the first has thrown; the elapsed-time check shows
    // Grasp waits for it before rethrowing the first arm's error.
    grippers->second->delay = milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    varnik::test::ExpectThrowExactly<std::invalid_argument>(
        [&] {
            grippers->Grasp({500, 500});
        },
        "[varnik::zolt::GripperPair::Grasp](first) Input parameter [force] is outside the valid range");
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
    // The second arm was still called although the first failed, which shows the two run in
    // parallel.
    EXPECT_EQ(grippers->second->calls(), Calls{"Grasp(500.000000)"});

    grippers->first->failure = nullptr;
    // With only the second arm failing, its error leaves tagged "(second)", and the first arm's
    // command still went through.
    varnik::test::ExpectThrowExactly<std::runtime_error>(
        [&] {
            grippers->Grasp({10, 10});
        },
        "[varnik::zolt::GripperPair::Grasp](second) Failed to deliver the request");
    EXPECT_EQ(grippers->first->calls().back(), "Grasp(10.000000)");
}

TEST(GripperPairOps, EachOperationsClausesDecideTheTypeThatLeaves)
{
    using Operation = std::function<void(Grippers&)>;
    struct Case {
        const char* name;
        Operation run;
        // True: an invalid_argument from the arm leaves the operation unchanged in type. False: it
        // is expected to leave as logic_error.
        bool keeps_invalid_argument;
    };
    const Case cases[] = {
        {"Enable",
            [](Grippers& g) {
                g.Enable({"G1", "G2"});
            },
            true},
        {"Disable",
            [](Grippers& g) {
                g.Disable({true, true});
            },
            false},
        {"Init", [](Grippers& g) { g.Init(); }, false},
        {"Grasp",
            [](Grippers& g) {
                g.Grasp({10, 10});
            },
            true},
        {"Move",
            [](Grippers& g) {
                g.Move({0.01, 0.01}, {0.05, 0.05}, {10, 10});
            },
            true},
        {"Stop",
            [](Grippers& g) {
                g.Stop({true, true});
            },
            false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every rethrow is expected to carry the operation's own prefix and the "(first)" tag in
        // front of the arm's message.
        const std::string prefix = std::string("[varnik::zolt::GripperPair::") + c.name + "](first)";
        auto grippers = MakeGrippers();
        grippers->first->failure = Throws<std::invalid_argument>("[varnik::oka::Gripper] bad value");
        if (c.keeps_invalid_argument) {
            varnik::test::ExpectThrowExactly<std::invalid_argument>(
                [&] { c.run(*grippers); }, prefix + " bad value");
        } else {
            varnik::test::ExpectThrowExactly<std::logic_error>(
                [&] { c.run(*grippers); }, prefix + " bad value");
        }
        // For every operation, a range_error from the arm is expected to leave as runtime_error.
        grippers->first->failure = Throws<std::range_error>("[varnik::oka::Gripper] out of range");
        varnik::test::ExpectThrowExactly<std::runtime_error>(
            [&] { c.run(*grippers); }, prefix + " out of range");
        // bad_alloc carries no message and is expected to pass through as bad_alloc.
        grippers->first->failure = [] { throw std::bad_alloc(); };
        EXPECT_THROW(c.run(*grippers), std::bad_alloc);
    }
}

TEST(GripperPairOps, StopReachesTheArmsBothSelectedAndEnabled)
{
    struct Case {
        std::pair<bool, bool> enabled;
        std::pair<bool, bool> selected;
        std::pair<bool, bool> stopped;
    };
    // Columns are the enabled flags, the selection and whether Stop reaches each arm. An arm is
    // stopped only when it is both enabled and selected, e.g. enabled {true, false} with selection
    // {false, true} stops neither.
    const Case cases[] = {
        {{true, true}, {false, true}, {false, true}},
        {{true, true}, {true, false}, {true, false}},
        {{false, false}, {true, true}, {false, false}},
        {{true, false}, {false, true}, {false, false}},
        {{true, true}, {false, false}, {false, false}},
    };
    for (const auto& c : cases) {
        auto grippers = MakeGrippers(c.enabled);
        grippers->Stop(c.selected);
        // Stop is the only call made, so each log holds zero or one entry.
        EXPECT_EQ(grippers->first->calls().size(), c.stopped.first ? 1u : 0u);
        EXPECT_EQ(grippers->second->calls().size(), c.stopped.second ? 1u : 0u);
    }
}

TEST(GripperPairOps, ParamsAndStatesAnswerWhetherOrNotEnabled)
{
    // With both flags false, params and states are still read from each arm.
    auto grippers = MakeGrippers({false, false});
    grippers->first->params_answer.name = "G1";
    grippers->second->states_answer.width = 0.03;
    const auto params = grippers->params();
    const auto states = grippers->states();
    EXPECT_EQ(params.first.name, "G1");
    EXPECT_EQ(params.second.name, "");
    EXPECT_EQ(states.second.width, 0.03);
}

} // namespace
} // namespace varnik::zolt::test
