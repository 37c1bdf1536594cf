// The status getters of one arm: connection, mode, states and what they say about the arm's condition, all
// read from the latest real-time states and stream data.

#include <algorithm>
#include <cmath>

#include "robot_impl.h"

namespace varnik::oka {

namespace {

// A motor turning slower than this (rad/s, inclusive) counts as standing still.
constexpr double kStoppedMotorVelocity = 0.017;

constexpr int16_t kSystemStateFaultFirst = static_cast<int16_t>(qel::SystemState::FAULT_MANUAL);
constexpr int16_t kSystemStateFaultLast = static_cast<int16_t>(qel::SystemState::FAULT_EXTERNAL_AUTO);

// Positions in the safety-input array read from the stream. Input 7 is read as true while the
// e-stop is not released, since estop_released negates it. Input 5 is the enabling button.
constexpr std::size_t kEstopInput = 7;
constexpr std::size_t kEnablingButtonInput = 5;

bool IsFaultSystemState(int32_t system_state)
{
    // Fault states form one inclusive range of the enumeration, from FAULT_MANUAL to
    // FAULT_EXTERNAL_AUTO. Any state value placed inside that range counts as a fault, and any
    // value outside it does not.
    return system_state >= kSystemStateFaultFirst && system_state <= kSystemStateFaultLast;
}

} // namespace

// Every motor must be within the threshold in either direction. For example, {0.01, -0.017} is
// stopped and {0.0, 0.02} is not. An empty vector counts as stopped, because std::all_of over
// nothing is true.
bool Robot::Impl::MotorsStopped(const std::vector<double>& motor_velocity)
{
    return std::all_of(motor_velocity.begin(), motor_velocity.end(),
        [](double velocity) { return std::abs(velocity) <= kStoppedMotorVelocity; });
}

// ===== Status =====

bool Robot::Impl::connected() const { return client->connected.load(); }

Mode Robot::Impl::mode() const
{
    // Values from 0 up to AUTO_RECOVERY are cast straight to Mode, so Mode's numbering has to
    // match the controller's mode numbering over that range. Negative or larger values become
    // UNKNOWN.
    const int16_t current = CurrentCtrlMode();
    if (current < 0 || current > static_cast<int16_t>(qel::ExtCtrlMode::AUTO_RECOVERY)) {
        return Mode::UNKNOWN;
    }
    return static_cast<Mode>(current);
}

RobotStates Robot::Impl::states() const { return client->data_stream.GetRobotStates(); }

bool Robot::Impl::stopped() const
{
    // Until stream data has been received, a missing sample is never read as an arm standing
    // still.
    if (!StreamDataReceived()) {
        return false;
    }
    return MotorsStopped(states().motor_velocity);
}

OperationalStatus Robot::Impl::operational_status() const
{
    const int32_t system_state = client->data_stream.GetSystemState();
    const int32_t safety_board_state = client->data_stream.SafetyBoardState();
    // The e-stop input is passed as a callable rather than as a value, so _DeriveOperationalStatus
    // decides whether and when to read it.
    return _DeriveOperationalStatus(
        safety_board_state, system_state, [this] { return client->data_stream.SafetyInputs()[kEstopInput]; });
}

bool Robot::Impl::operational() const
{
    // Both READY and IN_REDUCED_STATE count as operational. Every other status, UNKNOWN included,
    // does not.
    return operational_status() == OperationalStatus::READY
        || operational_status() == OperationalStatus::IN_REDUCED_STATE;
}

bool Robot::Impl::busy() const { return client->rt_states_sub.ProgramRunning(); }

bool Robot::Impl::fault() const { return IsFaultSystemState(client->data_stream.GetSystemState()); }

bool Robot::Impl::reduced() const
{
    return client->data_stream.SafetyBoardState() == static_cast<int32_t>(qel::SafetyBoardState::REDUCED);
}

bool Robot::Impl::recovery() const
{
    return client->data_stream.SafetyBoardState() == static_cast<int32_t>(qel::SafetyBoardState::RECOVERY);
}

bool Robot::Impl::estop_released() const
{
    // Without stream data the e-stop counts as not released, so an arm that has sent nothing is
    // never reported as released.
    return StreamDataReceived() && !client->data_stream.SafetyInputs()[kEstopInput];
}

bool Robot::Impl::enabling_button_pressed() const
{
    return client->data_stream.SafetyInputs()[kEnablingButtonInput];
}

std::vector<RobotEvent> Robot::Impl::event_log() const { return client->log_event.events(); }

std::array<bool, 18> Robot::Impl::digital_inputs() const { return client->data_stream.GetDigitalInput(); }

void Robot::Impl::SetTimelinessFailureLimit(unsigned int limit)
{
    // The monitor raises the fault when its failure count equals the limit, after counting a failure: a
    // limit of 0 would never be reached, or, counted as reached, report a fault on every tick.
    if (limit == 0) {
        OperationScope("SetTimelinessFailureLimit")
            .ThrowInvalidArgument("Input parameter [limit] is outside the valid range");
    }
    // Any non-zero limit is accepted, with no upper bound.
    client->timeliness_failure_limit.store(limit);
}

// ===== Facade =====

bool Robot::connected() const { return pimpl_->connected(); }
RobotInfo Robot::info() const { return pimpl_->info; }
Mode Robot::mode() const { return pimpl_->mode(); }
RobotStates Robot::states() const { return pimpl_->states(); }
std::optional<std::chrono::steady_clock::time_point> Robot::latest_stream_sample_time() const
{
    // This getter reads the stream directly instead of going through an Impl getter like the
    // others do.
    return pimpl_->client->data_stream.LatestSampleArrival();
}
bool Robot::stopped() const { return pimpl_->stopped(); }
bool Robot::operational() const { return pimpl_->operational(); }
OperationalStatus Robot::operational_status() const { return pimpl_->operational_status(); }
bool Robot::busy() const { return pimpl_->busy(); }
bool Robot::fault() const { return pimpl_->fault(); }
bool Robot::reduced() const { return pimpl_->reduced(); }
bool Robot::recovery() const { return pimpl_->recovery(); }
bool Robot::estop_released() const { return pimpl_->estop_released(); }
bool Robot::enabling_button_pressed() const { return pimpl_->enabling_button_pressed(); }
std::vector<RobotEvent> Robot::event_log() const { return pimpl_->event_log(); }
std::array<bool, 18> Robot::digital_inputs() const { return pimpl_->digital_inputs(); }
void Robot::SetTimelinessFailureLimit(unsigned int limit) { pimpl_->SetTimelinessFailureLimit(limit); }

} // namespace varnik::oka
