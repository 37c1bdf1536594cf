// The Python class BimanualPrimitives: the tensioned two-arm motion of a RobotPair.
//
// MoveTensioned blocks for the whole motion, so it is the one call of the module that releases the
// interpreter lock. The motion itself runs on a thread of its own that never takes the lock: the follower's
// command cadence must not depend on what other Python threads do with it (a 2 s call that holds the lock
// would otherwise leave the follower without commands while the reference arm moves on). The calling thread
// only watches: every few milliseconds it takes the lock to run Python's pending signal handlers, and when a
// handler raises (SIGINT's raises KeyboardInterrupt) it sets the flag that the motion polls once per cycle,
// and the kit stops both arms. The watcher may wait for the lock as long as another thread holds it; the
// motion goes on meanwhile, and is cancelled as soon as the lock is free. Once the reference arm has arrived,
// the motion asks one last time and waits for the answer: the watcher gives it only after one more look at
// the pending signals, begun after the question (and so after the lock is free), so that a signal that came
// before the motion returned is never left to be raised after a call that returned normally with the arms
// still in motion-force mode. A signal after that look counts as after the call. Python runs signal handlers
// on the main thread only, so a motion started from another Python thread is not cancelled by signals.
//
// What the caller sees once the motion thread has ended:
//   no handler raised       the motion's own outcome (its exception translated as usual)
//   a handler raised        the handler's exception, when the motion ended "Cancelled" or arrived; any other
//                           failure (a stop that failed, or an error that came first) is raised instead,
//                           chained to the handler's exception: the arms may not be stopped then.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "varnik/zolt/bimanual_primitives.h"
#include "varnik/zolt/reference_arm.h"
#include "varnik/zolt/robot_pair.h"

namespace py = pybind11;

namespace varnik::python {

namespace {

using zolt::BimanualPrimitives;
using zolt::ReferenceArm;

// How often the watcher looks at the pending signals: well within the motion's 20 ms command period.
constexpr std::chrono::milliseconds kSignalPoll{5};
constexpr const char* kCancelled = "[varnik::zolt::MoveTensioned] Cancelled";

// One motion on its own thread: the flag it polls, its last question, and how it ended.
class MotionRun {
public:
    std::atomic<bool> cancel{false};

    enum class Event { kNone, kArrivalAsked, kFinished };

    // Motion thread: the question after the arrival. Returns once the watcher has answered.
    bool AskAtArrival()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        arrival_asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return arrival_answered_; });
        return cancel.load();
    }
    void Finish(std::exception_ptr error)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::move(error);
        finished_ = true;
        changed_.notify_all();
    }

    // Watcher: waits up to `timeout` for the motion to end or to ask its last question.
    Event Wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool woken = changed_.wait_for(
            lock, timeout, [this] { return finished_ || (arrival_asked_ && !arrival_answered_); });
        if (!woken) {
            return Event::kNone;
        }
        return finished_ ? Event::kFinished : Event::kArrivalAsked;
    }
    // Watcher: answers the last question, from `cancel`; also before it is asked, when the watcher leaves.
    void AnswerArrival()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        arrival_answered_ = true;
        changed_.notify_all();
    }
    // Only after the thread has been joined.
    std::exception_ptr error() const { return error_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrival_asked_ = false;
    bool arrival_answered_ = false;
    bool finished_ = false;
    std::exception_ptr error_;
};

// The Python exception type the module's default translation gives a standard exception.
PyObject* PythonTypeOf(const std::exception& error)
{
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
        return PyExc_MemoryError;
    }
    if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) {
        return PyExc_IndexError;
    }
    if (dynamic_cast<const std::overflow_error*>(&error) != nullptr) {
        return PyExc_OverflowError;
    }
    if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr
        || dynamic_cast<const std::domain_error*>(&error) != nullptr
        || dynamic_cast<const std::length_error*>(&error) != nullptr
        || dynamic_cast<const std::range_error*>(&error) != nullptr) {
        return PyExc_ValueError;
    }
    return PyExc_RuntimeError;
}

bool OnMainThread()
{
    const py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

void MoveTensioned(BimanualPrimitives& primitives, ReferenceArm ref_arm, const std::array<double, 7>& target,
    double tension_force, double linear_vel, double angular_vel, double linear_acc, double angular_acc)
{
    const bool watch_signals = OnMainThread();
    MotionRun run;
    // The handler's exception; created and destroyed with the lock held.
    std::optional<py::error_already_set> raised;
    {
        py::gil_scoped_release release;
        std::thread motion([&] {
            std::exception_ptr error;
            try {
                primitives.MoveTensioned(ref_arm, target, tension_force, linear_vel, angular_vel, linear_acc,
                    angular_acc,
                    [&run](bool arrived) { return arrived ? run.AskAtArrival() : run.cancel.load(); });
            } catch (...) {
                error = std::current_exception();
            }
            run.Finish(error);
        });
        // From here on the thread is joined on every path: it uses this frame's objects.
        try {
            for (auto event = run.Wait(kSignalPoll); event != MotionRun::Event::kFinished;
                 event = run.Wait(kSignalPoll)) {
                if (watch_signals && !raised) {
                    py::gil_scoped_acquire gil;
                    if (PyErr_CheckSignals() != 0) {
                        raised.emplace(); // takes the handler's exception off the interpreter
                        run.cancel = true;
                    }
                }
                if (event == MotionRun::Event::kArrivalAsked) {
                    run.AnswerArrival();
                }
            }
        } catch (...) {
            run.cancel = true;
            run.AnswerArrival();
            motion.join();
            throw;
        }
        motion.join();
    }

    const std::exception_ptr error = run.error();
    if (!raised) {
        if (error) {
            std::rethrow_exception(error);
        }
        return;
    }
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            if (std::string(failure.what()) != kCancelled) {
                // The arms may still move: this is what the caller must see, with the interrupt as its cause.
                py::raise_from(*raised, PythonTypeOf(failure), failure.what());
                throw py::error_already_set();
            }
        } catch (...) {
            // Not a standard exception: it has no text, so it takes the one the module's default translation
            // gives such a failure; chained all the same, as the arms may still move.
            py::raise_from(*raised, PyExc_RuntimeError, "Caught an unknown exception!");
            throw py::error_already_set();
        }
    }
    py::error_already_set handler_error = std::move(*raised);
    raised.reset();
    throw handler_error;
}

} // namespace

void BindBimanualPrimitives(py::module_& module)
{
    py::class_<BimanualPrimitives>(module, "BimanualPrimitives")
        // The primitives reach the pair's robots at every call: the pair lives as long as they do.
        .def(py::init<const zolt::RobotPair&>(), py::keep_alive<1, 2>())
        .def("MoveTensioned", &MoveTensioned, py::arg("ref_arm"), py::arg("target"), py::arg("tension_force"),
            py::arg("linear_vel"), py::arg("angular_vel"), py::arg("linear_acc") = 2.0,
            py::arg("angular_acc") = 5.0)
        .def("__repr__", [](const BimanualPrimitives&) { return "<varnikzolt.BimanualPrimitives>"; });
}

} // namespace varnik::python
