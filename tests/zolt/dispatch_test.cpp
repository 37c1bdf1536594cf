// The dispatch mechanism on its own, with plain tasks standing in for the arms: which clause catches what,
// what type and text leave, which arms run, on which threads, and in what order things end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <typeindex>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch.h"
#include "test_support.h"

namespace varnik::zolt::test {
namespace {

using dispatch::Catch;
using std::chrono::milliseconds;

// The pair's scope that converted messages start with, followed by the arm's name in parentheses.
constexpr const char* kScope = "varnik::zolt::RobotPair::Op";

// The result is whatever follows the first ']', including its leading space, and the whole message
// when there is no ']'. "text ] rest" shows that a '[' is not needed.
TEST(ExtractExceptMsg, KeepsWhatFollowsTheFirstBracket)
{
    const struct {
        std::string message, expected;
    } cases[] = {
        {"[varnik::oka::Robot::Enable] Failed to deliver the request", " Failed to deliver the request"},
        {"no bracket at all", "no bracket at all"},
        {"[a] b [c] d", " b [c] d"},
        {"[only scope]", ""},
        {"]", ""},
        {"", ""},
        {"text ] rest", " rest"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_ExtractExceptMsg(c.message), c.expected) << c.message;
    }
}

// Runs `task` for both arms in sequence under the clause list `Clauses`.
template <typename... Clauses> std::function<void(const std::function<void()>&)> InSequenceUnder()
{
    // Both arms run the same raise. In sequence the first arm's throw ends the run, so every
    // converted message names "(first)".
    return [](const std::function<void()>& raise) {
        dispatch::InSequence<Catch<Clauses...>>(kScope, [&](auto) { raise(); });
    };
}

// A thrown type outside the std::exception hierarchy, to check that dispatch passes such objects
// through untouched.
struct NotAnException {
    int code;
};

// The first listed clause that the thrown type derives from sets the type that leaves. The message
// becomes the pair's scope, the arm name and the text after the first bracket. Unmatched types and
// bad_alloc leave unchanged.
TEST(Dispatch, ClauseOrderDecidesTypeAndText)
{
    using Invalid = std::invalid_argument;
    using Length = std::length_error;
    using Logic = std::logic_error;
    using Runtime = std::runtime_error;
    const std::string scoped = "[varnik::oka::Robot::Op] went wrong";
    // The arm-level scope "[varnik::oka::Robot::Op]" is replaced by the pair's scope and
    // "(first)", keeping " went wrong".
    const std::string converted = "[varnik::zolt::RobotPair::Op](first) went wrong";
    const struct {
        const char* label;
        std::function<void(const std::function<void()>&)> run;
        std::function<void()> raise;
        std::type_index expected_type;
        std::string expected_message;
    } cases[] = {
        {"exact match", InSequenceUnder<Logic, Runtime>(), [&] { throw Runtime(scoped); }, typeid(Runtime),
            converted},
        {"derived narrowed to the clause", InSequenceUnder<Logic, Runtime>(), [&] { throw Invalid(scoped); },
            typeid(Logic), converted},
        {"length narrowed to logic", InSequenceUnder<Logic, Runtime>(), [&] { throw Length(scoped); },
            typeid(Logic), converted},
        {"listed derived type keeps its type", InSequenceUnder<Invalid, Logic, Runtime>(),
            [&] { throw Invalid(scoped); }, typeid(Invalid), converted},
        {"an earlier base clause wins over a later derived one", InSequenceUnder<Logic, Invalid>(),
            [&] { throw Invalid(scoped); }, typeid(Logic), converted},
        {"runtime subclass leaves plain", InSequenceUnder<Runtime>(), [&] { throw std::range_error(scoped); },
            typeid(Runtime), converted},
        {"system_error from an arm is converted too", InSequenceUnder<Runtime>(),
            [&] { throw std::system_error(std::make_error_code(std::errc::timed_out), scoped); },
            typeid(Runtime),
            "[varnik::zolt::RobotPair::Op](first) went wrong: "
                + std::make_error_code(std::errc::timed_out).message()},
        {"no clause matches: unchanged", InSequenceUnder<Runtime>(), [&] { throw Logic(scoped); },
            typeid(Logic), scoped},
        {"no clause matches a derived type: unchanged", InSequenceUnder<Length, Runtime>(),
            [&] { throw Invalid(scoped); }, typeid(Invalid), scoped},
        {"bad_alloc passes", InSequenceUnder<Invalid, Logic, Runtime>(), [] { throw std::bad_alloc(); },
            typeid(std::bad_alloc), std::bad_alloc().what()},
        {"message without a scope is kept whole", InSequenceUnder<Runtime>(), [] { throw Runtime("bare"); },
            typeid(Runtime), "[varnik::zolt::RobotPair::Op](first)bare"},
        {"empty clause list passes everything", InSequenceUnder<>(), [&] { throw Invalid(scoped); },
            typeid(Invalid), scoped},
    };
    // Exceptions are caught as std::exception and compared by dynamic type, so a derived type that
    // was not narrowed would show up as a mismatch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.run(c.raise);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::type_index(typeid(error)), c.expected_type) << typeid(error).name();
            EXPECT_EQ(error.what(), c.expected_message);
        }
    }

    // Not derived from std::exception: the very object leaves.
    try {
        InSequenceUnder<Invalid, Logic, Runtime>()([] { throw NotAnException{7}; });
        ADD_FAILURE() << "nothing thrown";
    } catch (const NotAnException& error) {
        EXPECT_EQ(error.code, 7);
    }
}

// Which arms a task ran for, and on which thread; safe to call from several threads.
class Journal {
public:
    // The arm and its thread are appended under one lock, so both vectors grow together and index
    // i of one matches index i of the other.
    void Note(const std::string& arm)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        arms_.push_back(arm);
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> arms() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return arms_;
    }
    std::vector<std::thread::id> threads() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> arms_;
    std::vector<std::thread::id> threads_;
};

// How each arm's task ends in one case.
struct ArmScript {
    // Which arm's task throws. The first arm throws runtime_error, the second invalid_argument.
    bool first_fails = false;
    bool second_fails = false;
};

// The two dispatch forms RunPaired chooses between.
enum class Form { kSequence, kParallel };

// One paired run of the given form: the first arm's failure is a std::runtime_error, the second's a
// std::invalid_argument, so the type that leaves shows whose error won.
void RunPaired(Form form, ArmScript script, Journal& journal, std::pair<bool, bool> selected = {true, true},
    bool use_selection = false)
{
    // The task is generic: `of` is an arm tag whose type carries kName, so the lambda is
    // instantiated once per arm.
    auto task = [&](auto of) {
        const std::string arm = decltype(of)::kName;
        journal.Note(arm);
        if (arm == "first" && script.first_fails) {
            throw std::runtime_error("[arm] first broke");
        }
        if (arm == "second" && script.second_fails) {
            throw std::invalid_argument("[arm] second broke");
        }
    };
    using Clauses = Catch<std::invalid_argument, std::runtime_error>;
    // use_selection switches to the On forms, which run only the arms flagged in `selected`.
    if (form == Form::kSequence) {
        use_selection ? dispatch::InSequenceOn<Clauses>(kScope, selected, task)
                      : dispatch::InSequence<Clauses>(kScope, task);
    } else {
        use_selection ? dispatch::InParallelOn<Clauses>(kScope, selected, task)
                      : dispatch::InParallel<Clauses>(kScope, task);
    }
}

// In sequence the first failure ends the run; in parallel both arms run and the first arm's error
// wins when both fail. Sequence runs every task on the calling thread, parallel never does.
TEST(Dispatch, WhichArmsRunAndWhoseErrorLeaves)
{
    const std::string first_error = "[varnik::zolt::RobotPair::Op](first) first broke";
    const std::string second_error = "[varnik::zolt::RobotPair::Op](second) second broke";
    const struct {
        const char* label;
        Form form;
        ArmScript script;
        std::vector<std::string> arms_run; // parallel: sorted, since the order is not fixed
        std::string error; // empty: none
    } cases[] = {
        {"sequence, both succeed", Form::kSequence, {false, false}, {"first", "second"}, ""},
        {"sequence, first fails: second skipped", Form::kSequence, {true, false}, {"first"}, first_error},
        {"sequence, second fails after first ran", Form::kSequence, {false, true}, {"first", "second"},
            second_error},
        {"sequence, both would fail: second never runs", Form::kSequence, {true, true}, {"first"},
            first_error},
        {"parallel, both succeed", Form::kParallel, {false, false}, {"first", "second"}, ""},
        {"parallel, first fails: second runs anyway", Form::kParallel, {true, false}, {"first", "second"},
            first_error},
        {"parallel, second fails", Form::kParallel, {false, true}, {"first", "second"}, second_error},
        {"parallel, both fail: only the first is reported", Form::kParallel, {true, true},
            {"first", "second"}, first_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Journal journal;
        std::string error;
        try {
            RunPaired(c.form, c.script, journal);
        } catch (const std::exception& caught) {
            error = caught.what();
        }
        EXPECT_EQ(error, c.error);
        std::vector<std::string> arms = journal.arms();
        // Parallel tasks may finish in either order, so the journal is sorted before comparing.
        if (c.form == Form::kParallel) {
            std::sort(arms.begin(), arms.end());
        }
        EXPECT_EQ(arms, c.arms_run);
        for (const auto thread : journal.threads()) {
            if (c.form == Form::kSequence) {
                EXPECT_EQ(thread, std::this_thread::get_id());
            } else {
                EXPECT_NE(thread, std::this_thread::get_id());
            }
        }
    }
}

// Only selected arms run. With neither selected nothing runs and nothing is thrown, even though
// both scripts would fail.
TEST(Dispatch, SelectedArmsOnly)
{
    const struct {
        std::pair<bool, bool> selected;
        ArmScript script;
        std::vector<std::string> arms_run;
        std::string error;
    } cases[] = {
        {{false, false}, {true, true}, {}, ""},
        {{true, false}, {false, true}, {"first"}, ""},
        {{false, true}, {true, false}, {"second"}, ""},
        {{false, true}, {false, true}, {"second"}, "[varnik::zolt::RobotPair::Op](second) second broke"},
        {{true, true}, {true, true}, {"first", "second"}, "[varnik::zolt::RobotPair::Op](first) first broke"},
    };
    for (const Form form : {Form::kSequence, Form::kParallel}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << (form == Form::kSequence ? "sequence " : "parallel ")
                                            << c.selected.first << c.selected.second);
            Journal journal;
            std::string error;
            try {
                RunPaired(form, c.script, journal, c.selected, true);
            } catch (const std::exception& caught) {
                error = caught.what();
            }
            std::vector<std::string> arms = journal.arms();
            std::sort(arms.begin(), arms.end());
            // In sequence, with both arms selected and both failing, the first failure stops the
            // run, so only "first" appears. The table lists both arms, which fits the parallel
            // form.
            const bool both_fail_in_sequence = form == Form::kSequence && c.selected == std::pair{true, true};
            EXPECT_EQ(arms, both_fail_in_sequence ? std::vector<std::string>{"first"} : c.arms_run);
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(Dispatch, ParallelTasksOverlapAndAllEndBeforeTheCallDoes)
{
    // Each task waits until both have started: only tasks that run at the same time get past the gate.
    std::mutex mutex;
    std::condition_variable arrived;
    int at_gate = 0;
    std::atomic<bool> second_ended{false};
    auto task = [&](auto of) {
        std::unique_lock<std::mutex> lock(mutex);
        ++at_gate;
        arrived.notify_all();
        // The 5 s bound makes a dispatcher that does not run the two tasks together end in a
        // logic_error instead of hanging.
        const bool met = arrived.wait_for(lock, std::chrono::seconds(5), [&] { return at_gate == 2; });
        lock.unlock();
        if (!met) {
            throw std::logic_error("[arm] the other arm never started");
        }
        // The second arm fails 200 ms after the first, so the call must wait for it before
        // throwing the first arm's error.
        if constexpr (std::is_same_v<decltype(of), dispatch::Second>) {
            std::this_thread::sleep_for(milliseconds(200));
            second_ended = true;
            throw std::runtime_error("[arm] second broke late");
        } else {
            throw std::runtime_error("[arm] first broke");
        }
    };
    try {
        dispatch::InParallel<Catch<std::runtime_error>>(kScope, task);
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& error) {
        // The first arm's error, and only once the slower second arm has ended.
        EXPECT_STREQ(error.what(), "[varnik::zolt::RobotPair::Op](first) first broke");
        EXPECT_TRUE(second_ended);
    }
}

TEST(Dispatch, ResultsPairFirstThenSecond)
{
    // Each arm returns its own name plus " result", so a swapped pair would be visible.
    auto task = [](auto of) { return std::string(decltype(of)::kName) + " result"; };
    const auto in_sequence = dispatch::InSequence<Catch<std::runtime_error>>(kScope, task);
    const auto in_parallel = dispatch::InParallel<Catch<std::runtime_error>>(kScope, task);
    const auto per_arm = dispatch::PerArm(task);
    for (const auto& result : {in_sequence, in_parallel, per_arm}) {
        EXPECT_EQ(result.first, "first result");
        EXPECT_EQ(result.second, "second result");
    }
}

TEST(Dispatch, PerArmCatchesNothing)
{
    int calls = 0;
    // Only the second arm throws, with a length_error that no clause list could narrow.
    auto second_fails = [&](auto of) -> int {
        ++calls;
        if constexpr (std::is_same_v<decltype(of), dispatch::Second>) {
            throw std::length_error("[varnik::oka::Robot::info] second");
        }
        return 1;
    };
    ExpectThrowExactly<std::length_error>(
        [&] { dispatch::PerArm(second_fails); }, "[varnik::oka::Robot::info] second");
    // Both calls happened, so the first arm's task ran and returned normally before PerArm let the
    // second arm's exception out unchanged.
    EXPECT_EQ(calls, 2);
}

// BothTrue stops after a false first answer, and EitherTrue stops after a true one. For {false,
// true}, BothTrue asks once and returns false, while EitherTrue asks twice and returns true.
TEST(Dispatch, ShortCircuitGetters)
{
    const struct {
        bool first, second;
        bool both_true;
        int both_asked;
        bool either_true;
        int either_asked;
    } cases[] = {
        {false, true, false, 1, true, 2},
        {true, false, false, 2, true, 1},
        {true, true, true, 2, true, 1},
        {false, false, false, 1, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << c.second);
        int asked = 0;
        auto answer = [&](auto of) {
            ++asked;
            return std::is_same_v<decltype(of), dispatch::First> ? c.first : c.second;
        };
        EXPECT_EQ(dispatch::BothTrue(answer), c.both_true);
        EXPECT_EQ(asked, c.both_asked);
        asked = 0;
        EXPECT_EQ(dispatch::EitherTrue(answer), c.either_true);
        EXPECT_EQ(asked, c.either_asked);
    }
}

} // namespace
} // namespace varnik::zolt::test
