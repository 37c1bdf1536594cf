#pragma once

// The one way a paired operation runs a single-arm call on the two arms and reports an arm's failure as the
// pair's. Every form takes a task `task(of)`, where `of` is First or Second: it says which arm the task acts
// for and picks that arm's element out of any per-arm pair (`of(positions)`, `of(arms)`).
//
//   InSequence / InSequenceOn   first arm, then second, on the caller's thread; a failure skips the rest
//   InParallel / InParallelOn   one std::async task per arm (launch::async only), first started first,
//                               both always waited for; the first arm's failure wins
//   BothTrue / EitherTrue       short-circuit getters
//   PerArm                      both arms in turn, nothing caught
//
// A failure is handed to the operation's clause list (Catch<...> or a list of its own, such as Stop's), which
// re-throws it under the arm's prefix "[scope](first)" or "[scope](second)". Catch tries its types in order,
// a type matches itself and everything derived from it, and the new exception is exactly the matching type:
// a std::length_error caught by std::logic_error leaves as a plain std::logic_error. What no clause matches
// leaves unchanged. So that the order of clauses decides (and not the nesting of handlers), each clause is
// tried on its own against the stored exception.
//
// Templated over the task so that the same mechanism serves the robots, the grippers and stand-in arms in
// tests. It takes no lock and keeps no state.

#include <exception>
#include <future>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "varnik/zolt/except_msg.h"

namespace varnik::zolt::dispatch {

// Picks the first arm's member of anything with `first` and `second` (std::pair, the pair's arms).
struct First {
    static constexpr const char* kName = "first";
    template <typename Values> decltype(auto) operator()(Values& values) const { return (values.first); }
};

struct Second {
    static constexpr const char* kName = "second";
    template <typename Values> decltype(auto) operator()(Values& values) const { return (values.second); }
};

// The scope of an operation's messages, kept in its parts until a failure needs the text: the streaming
// operations run through here at the control rate, and a successful call should build no string.
struct Scope {
    std::string_view owner;
    std::string_view operation; // empty when the owner alone is the scope

    Scope(const char* whole)
        : owner(whole)
    {
    }
    Scope(std::string_view whole)
        : owner(whole)
    {
    }
    Scope(const std::string& whole)
        : owner(whole)
    {
    }
    Scope(std::string_view owner_, std::string_view operation_)
        : owner(owner_)
        , operation(operation_)
    {
    }
};

// "[" + scope + "](first)" or "](second)".
template <typename Of> std::string ArmPrefix(Scope scope)
{
    std::string prefix = "[";
    prefix.append(scope.owner);
    if (!scope.operation.empty()) {
        prefix.append("::").append(scope.operation);
    }
    prefix.append("](").append(Of::kName).append(")");
    return prefix;
}

// The ordered clause list of an operation: see the top of this file.
template <typename... Clauses> struct Catch {
    [[noreturn]] static void Raise(const std::exception_ptr& error, const std::string& prefix)
    {
        (RaiseIf<Clauses>(error, prefix), ...);
        std::rethrow_exception(error);
    }

private:
    template <typename Clause> static void RaiseIf(const std::exception_ptr& error, const std::string& prefix)
    {
        static_assert(std::is_base_of_v<std::exception, Clause>, "a clause is an exception type");
        try {
            std::rethrow_exception(error);
        } catch (const Clause& caught) {
            // Thrown from the handler, so the catch-all below does not see it.
            throw Clause(prefix + _ExtractExceptMsg(caught.what()));
        } catch (...) {
            // Not this clause: the next one is tried on the same stored exception.
        }
    }
};

namespace detail {

template <typename Task> using ResultOf = std::invoke_result_t<Task&, First>;

template <typename Clauses, typename Of, typename Task> decltype(auto) RunOne(Scope scope, Task& task)
{
    try {
        return task(Of{});
    } catch (...) {
        Clauses::Raise(std::current_exception(), ArmPrefix<Of>(scope));
    }
}

// The outcome of one arm's task. On failure, `still_running` (the other arm's task, if any) is waited for
// before the converted exception leaves.
template <typename Clauses, typename Of, typename Result, typename Other = void>
Result Take(Scope scope, std::future<Result>& outcome, std::future<Other>* still_running = nullptr)
{
    try {
        return outcome.get();
    } catch (...) {
        if (still_running != nullptr && still_running->valid()) {
            still_running->wait();
        }
        Clauses::Raise(std::current_exception(), ArmPrefix<Of>(scope));
    }
}

template <typename Of, typename Task> auto Launch(Task& task)
{
    return std::async(std::launch::async, [&task] { return task(Of{}); });
}

} // namespace detail

// First arm, then second arm, on this thread. Returns nothing, or the two results as a pair.
template <typename Clauses, typename Task> auto InSequence(Scope scope, Task&& task)
{
    using Result = detail::ResultOf<Task>;
    if constexpr (std::is_void_v<Result>) {
        detail::RunOne<Clauses, First>(scope, task);
        detail::RunOne<Clauses, Second>(scope, task);
    } else {
        Result first = detail::RunOne<Clauses, First>(scope, task);
        Result second = detail::RunOne<Clauses, Second>(scope, task);
        return std::pair<Result, Result>(std::move(first), std::move(second));
    }
}

// As InSequence, skipping an arm whose element of `selected` is false.
template <typename Clauses, typename Task>
void InSequenceOn(Scope scope, std::pair<bool, bool> selected, Task&& task)
{
    if (selected.first) {
        detail::RunOne<Clauses, First>(scope, task);
    }
    if (selected.second) {
        detail::RunOne<Clauses, Second>(scope, task);
    }
}

// Both arms at once, each on a thread of its own. Neither the result nor an exception leaves before both
// tasks have ended; when both fail, the second arm's outcome is dropped unseen. If the second thread cannot
// be started, its std::system_error leaves unconverted once the first task has ended (the future's wait).
template <typename Clauses, typename Task> auto InParallel(Scope scope, Task&& task)
{
    using Result = detail::ResultOf<Task>;
    auto first_task = detail::Launch<First>(task);
    auto second_task = detail::Launch<Second>(task);
    if constexpr (std::is_void_v<Result>) {
        detail::Take<Clauses, First>(scope, first_task, &second_task);
        detail::Take<Clauses, Second>(scope, second_task);
    } else {
        Result first = detail::Take<Clauses, First>(scope, first_task, &second_task);
        Result second = detail::Take<Clauses, Second>(scope, second_task);
        return std::pair<Result, Result>(std::move(first), std::move(second));
    }
}

// As InParallel for the selected arms only; with neither selected, nothing runs.
template <typename Clauses, typename Task>
void InParallelOn(Scope scope, std::pair<bool, bool> selected, Task&& task)
{
    std::future<void> first_task;
    std::future<void> second_task;
    if (selected.first) {
        first_task = detail::Launch<First>(task);
    }
    if (selected.second) {
        second_task = detail::Launch<Second>(task);
    }
    if (first_task.valid()) {
        detail::Take<Clauses, First>(scope, first_task, &second_task);
    }
    if (second_task.valid()) {
        detail::Take<Clauses, Second>(scope, second_task);
    }
}

// True when both arms answer true; the second arm is not asked when the first says false.
template <typename Task> bool BothTrue(Task&& task) { return task(First{}) && task(Second{}); }

// True when either arm answers true; the second arm is not asked when the first says true.
template <typename Task> bool EitherTrue(Task&& task) { return task(First{}) || task(Second{}); }

// Both arms' answers, first then second; an arm's exception leaves unchanged.
template <typename Task> auto PerArm(Task&& task)
{
    auto first = task(First{});
    return std::pair<decltype(first), decltype(first)>(std::move(first), task(Second{}));
}

} // namespace varnik::zolt::dispatch
