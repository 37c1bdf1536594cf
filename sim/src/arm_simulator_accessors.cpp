// The simulated arm's knobs, state and records as the facade hands them out, each read or written under the
// arm's mutex; and the waits tests use.
#include <algorithm>
#include <iterator>
#include <utility>

#include "arm_simulator_impl.h"

namespace varnik::sim {

// running() reads the atomic start flag, and options(), topic_suffix() and robot_type() read const
// members of Impl, so these four take no lock. The start flag may change as soon as it has been
// read.
bool ArmSimulator::running() const { return impl_->started; }
const ArmSimulator::Options& ArmSimulator::options() const { return impl_->options; }
std::string ArmSimulator::topic_suffix() const { return impl_->suffix; }
std::string ArmSimulator::robot_type() const { return impl_->type; }

// Runs expr with mu_ held for the whole statement. A return inside expr builds its result while
// the lock_guard still holds mu_, so every getter below hands back a snapshot. The guard releases
// mu_ on any exit, and do/while(false) lets the macro end with a semicolon like a single
// statement.
#define VARNIK_SIM_LOCKED(expr)                                                                              \
    do {                                                                                                     \
        std::lock_guard<std::mutex> lock(impl_->mu_);                                                        \
        expr;                                                                                                \
    } while (false)

std::string ArmSimulator::urdf() const { VARNIK_SIM_LOCKED(return impl_->state.urdf()); }
// Swaps the end under mu_ but keeps the old one in previous, so Release runs after mu_ is dropped.
// Attaching the same end again does not release it. Passing nullptr detaches the current end and
// releases it.
void ArmSimulator::AttachSpring(std::shared_ptr<SpringEnd> end)
{
    std::shared_ptr<SpringEnd> previous;
    VARNIK_SIM_LOCKED(previous = std::exchange(impl_->spring, end));
    // The arm that held the other end must not go on feeling this one. Released without this arm's lock held
    // (see spring_end.h).
    if (previous != nullptr && previous != end) {
        previous->Release();
    }
}
void ArmSimulator::SetReportedWrench(std::optional<std::array<double, 6>> wrench)
{
    // The ticking thread copies this under mu_ on every pass, so it takes effect from the next
    // stream sample. nullopt brings back the spring's wrench, or zeros when no spring is attached.
    VARNIK_SIM_LOCKED(impl_->reported_wrench = wrench);
}
void ArmSimulator::SetReportedTcpPose(std::optional<std::array<double, 7>> pose)
{
    VARNIK_SIM_LOCKED(impl_->reported_tcp_pose = pose);
}
void ArmSimulator::SetMotionCommandsDropped(bool dropped)
{
    // While set, OnMotionCommand skips every valid command: no state change, no count, no record
    // and no observer call.
    VARNIK_SIM_LOCKED(impl_->motion_commands_dropped = dropped);
}
void ArmSimulator::DropToIdle() { VARNIK_SIM_LOCKED(impl_->state.DropToIdle()); }
void ArmSimulator::SetMotionHeld(bool held) { VARNIK_SIM_LOCKED(impl_->state.SetMotionHeld(held)); }
// The listener copies the observer under mu_ and calls the copy after releasing it. The observer
// may therefore call these accessors without deadlocking. A call already made with the old copy is
// not stopped by replacing it.
void ArmSimulator::SetMotionCommandObserver(std::function<void(const MotionCommand&)> observer)
{
    VARNIK_SIM_LOCKED(impl_->motion_observer = std::move(observer));
}
// While paused, the ticker still moves the real-time schedule forward but publishes nothing, so
// unpausing does not publish a backlog.
void ArmSimulator::SetRealtimeStatesPaused(bool paused) { VARNIK_SIM_LOCKED(impl_->rt_paused = paused); }
void ArmSimulator::SetReportedMode(std::optional<uint16_t> mode)
{
    VARNIK_SIM_LOCKED(impl_->reported_mode = mode);
}
// Works like the real-time pause, for the stream-data schedule.
void ArmSimulator::SetStreamDataPaused(bool paused) { VARNIK_SIM_LOCKED(impl_->stream_paused = paused); }
void ArmSimulator::SetEstopPressed(bool pressed) { VARNIK_SIM_LOCKED(impl_->state.SetEstopPressed(pressed)); }
void ArmSimulator::SetFault(bool active, bool clearable)
{
    VARNIK_SIM_LOCKED(impl_->state.SetFault(active, clearable));
}
void ArmSimulator::SetSafetyBoardState(int16_t state)
{
    VARNIK_SIM_LOCKED(impl_->state.SetSafetyBoardState(state));
}
void ArmSimulator::SetSystemState(uint16_t state) { VARNIK_SIM_LOCKED(impl_->state.SetSystemState(state)); }
void ArmSimulator::SetTimelinessFailed(bool failed)
{
    VARNIK_SIM_LOCKED(impl_->state.SetTimelinessFailed(failed));
}
void ArmSimulator::SetProgramRunning(bool running)
{
    VARNIK_SIM_LOCKED(impl_->state.SetProgramRunning(running));
}
// Replaces any earlier rule for the same id. TakeRule uses it up: with count 2, the first request
// leaves count 1, the second brings it to 0 and erases it, and the third gets ReplyRule{}. A count
// of 0 keeps the rule until it is cleared.
void ArmSimulator::SetReplyRule(uint16_t procedure_id, ReplyRule rule)
{
    VARNIK_SIM_LOCKED(impl_->operations_rules[procedure_id] = rule);
}
void ArmSimulator::SetDataReplyRule(uint16_t request_id, ReplyRule rule)
{
    VARNIK_SIM_LOCKED(impl_->data_rules[request_id] = rule);
}
void ArmSimulator::SetRequestEndpointsPresent(bool present)
{
    // Before Start there are no threads or endpoints, so the call does nothing.
    if (!impl_->started)
        return;
    // Takes rpc_endpoints_mu_ rather than mu_, so a reply write already under way finishes before
    // the endpoints go. Requests served afterwards find a null reply writer and answer nothing.
    std::lock_guard<std::mutex> lock(impl_->rpc_endpoints_mu_);
    // The operations request reader stands for all four endpoints, so asking for them twice
    // creates no duplicates.
    if (present && impl_->operations_request_reader == nullptr)
        impl_->CreateRequestEndpoints();
    else if (!present)
        impl_->DeleteRequestEndpoints();
}
void ArmSimulator::ClearReplyRules()
{
    // Rules already taken by requests being served stay in force for those requests.
    VARNIK_SIM_LOCKED(impl_->operations_rules.clear(); impl_->data_rules.clear());
}
void ArmSimulator::SetVersion(const std::string& version)
{
    VARNIK_SIM_LOCKED(impl_->state.SetVersion(version));
}
void ArmSimulator::SetJointPositions(const std::vector<double>& positions)
{
    VARNIK_SIM_LOCKED(impl_->state.SetJointPositions(positions));
}
void ArmSimulator::SetGlobalVariables(const std::map<std::string, std::string>& variables)
{
    VARNIK_SIM_LOCKED(impl_->state.SetGlobalVariables(variables));
}
void ArmSimulator::SetPlans(const std::vector<std::string>& plans)
{
    VARNIK_SIM_LOCKED(impl_->state.SetPlans(plans));
}
void ArmSimulator::SetPrimitiveStates(std::optional<std::vector<std::string>> lines)
{
    VARNIK_SIM_LOCKED(impl_->state.SetPrimitiveStates(std::move(lines)));
}
void ArmSimulator::SetPlanInfo(std::optional<std::array<std::string, 8>> texts)
{
    VARNIK_SIM_LOCKED(impl_->state.SetPlanInfo(std::move(texts)));
}
void ArmSimulator::SetManipulability(std::optional<std::vector<float>> values)
{
    VARNIK_SIM_LOCKED(impl_->state.SetManipulability(std::move(values)));
}
void ArmSimulator::SetReachability(std::optional<std::pair<bool, std::vector<double>>> reply)
{
    VARNIK_SIM_LOCKED(impl_->state.SetReachability(std::move(reply)));
}
void ArmSimulator::SetUrdf(std::optional<std::string> text)
{
    VARNIK_SIM_LOCKED(impl_->state.SetUrdf(std::move(text)));
}
void ArmSimulator::SetTool(const ToolData& tool) { VARNIK_SIM_LOCKED(impl_->state.SetTool(tool)); }
void ArmSimulator::SetDigitalInputs(const std::array<bool, 18>& inputs)
{
    VARNIK_SIM_LOCKED(impl_->state.SetDigitalInputs(inputs));
}
void ArmSimulator::SetEnablingButton(bool pressed)
{
    VARNIK_SIM_LOCKED(impl_->state.SetEnablingButton(pressed));
}
void ArmSimulator::SetGripperWidth(double width) { VARNIK_SIM_LOCKED(impl_->state.SetGripperWidth(width)); }
void ArmSimulator::SetGripperObjectWidth(std::optional<double> width)
{
    VARNIK_SIM_LOCKED(impl_->state.SetGripperObjectWidth(width));
}
void ArmSimulator::SetGripperParameter(const std::string& name, std::optional<double> value)
{
    VARNIK_SIM_LOCKED(impl_->state.SetGripperParameter(name, value));
}

void ArmSimulator::SetRecoveryReach(double fraction)
{
    VARNIK_SIM_LOCKED(impl_->state.SetRecoveryReach(fraction));
}

uint16_t ArmSimulator::mode() const { VARNIK_SIM_LOCKED(return impl_->state.mode()); }
std::vector<double> ArmSimulator::joint_positions() const { VARNIK_SIM_LOCKED(return impl_->state.q()); }
std::vector<double> ArmSimulator::joint_velocities() const { VARNIK_SIM_LOCKED(return impl_->state.dq()); }
std::array<double, 7> ArmSimulator::tcp_pose() const { VARNIK_SIM_LOCKED(return impl_->state.tcp_pose()); }
std::array<double, 7> ArmSimulator::flange_pose() const
{
    VARNIK_SIM_LOCKED(return impl_->state.flange_pose());
}
std::map<std::string, std::string> ArmSimulator::global_variables() const
{
    VARNIK_SIM_LOCKED(return impl_->state.global_variables());
}
std::array<int, 18> ArmSimulator::digital_outputs() const
{
    VARNIK_SIM_LOCKED(return impl_->state.digital_outputs());
}
std::map<std::string, bool> ArmSimulator::devices() const
{
    VARNIK_SIM_LOCKED(return impl_->state.devices());
}
double ArmSimulator::gripper_width() const { VARNIK_SIM_LOCKED(return impl_->state.gripper_width()); }
double ArmSimulator::gripper_force() const { VARNIK_SIM_LOCKED(return impl_->state.gripper_force()); }
bool ArmSimulator::program_running() const { VARNIK_SIM_LOCKED(return impl_->state.program_running()); }

// heartbeats counts every heartbeat since the last ClearRecords, while heartbeat_times keeps only
// the newest record_limit entries. The count can therefore exceed the size of heartbeat_times().
// motion_count and motions behave the same way.
uint64_t ArmSimulator::heartbeat_count() const { VARNIK_SIM_LOCKED(return impl_->heartbeats); }
std::vector<Clock::time_point> ArmSimulator::heartbeat_times() const
{
    VARNIK_SIM_LOCKED(
        return std::vector<Clock::time_point>(impl_->heartbeat_times.begin(), impl_->heartbeat_times.end()));
}
uint64_t ArmSimulator::motion_command_count() const { VARNIK_SIM_LOCKED(return impl_->motion_count); }
std::vector<MotionCommand> ArmSimulator::motion_commands() const
{
    VARNIK_SIM_LOCKED(return std::vector<MotionCommand>(impl_->motions.begin(), impl_->motions.end()));
}
std::vector<OperationsRequest> ArmSimulator::requests() const
{
    VARNIK_SIM_LOCKED(return std::vector<OperationsRequest>(impl_->requests.begin(), impl_->requests.end()));
}
// Filters under mu_ into a local vector, so the result is built under the lock but returned after
// it is released.
std::vector<OperationsRequest> ArmSimulator::requests(uint16_t procedure_id) const
{
    std::vector<OperationsRequest> out;
    VARNIK_SIM_LOCKED(std::copy_if(impl_->requests.begin(), impl_->requests.end(), std::back_inserter(out),
        [&](const OperationsRequest& r) { return r.procedure_id == procedure_id; }));
    return out;
}
std::vector<DataRequest> ArmSimulator::data_requests() const
{
    VARNIK_SIM_LOCKED(
        return std::vector<DataRequest>(impl_->data_requests.begin(), impl_->data_requests.end()));
}
// Resets every counter and its list under one lock, so a reader never sees a count out of step
// with its list.
void ArmSimulator::ClearRecords()
{
    VARNIK_SIM_LOCKED(impl_->heartbeats = 0; impl_->heartbeat_times.clear(); impl_->motion_count = 0;
                      impl_->motions.clear(); impl_->requests.clear(); impl_->data_requests.clear());
}

#undef VARNIK_SIM_LOCKED

// Polls without holding any lock, so the condition may use the accessors above. The condition is
// checked before the deadline, so it always runs at least once: with a timeout of 0 it is checked
// once, and false comes back only if that check fails. Between checks the loop sleeps 2 ms.
bool ArmSimulator::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Woken by OnMatch. Returns true once at least one reader has matched each of the
// operations-reply, data-reply and event writers; the readers need not belong to the same
// participant. Returns false on timeout.
bool ArmSimulator::WaitForClient(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->match_mu_);
    return impl_->match_cv_.wait_for(lock, timeout, [this] {
        return !impl_->operations_reply_readers.empty() && !impl_->data_reply_readers.empty()
            && !impl_->event_readers.empty();
    });
}

} // namespace varnik::sim
