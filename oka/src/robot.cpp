// Construction, control modes, enabling, stopping and recovery of one arm.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "oka_msgs/msg/JointCommands.h"
#include "robot_impl.h"

namespace varnik::oka {

namespace {

using std::chrono::milliseconds;

// Joint stiffness limits by robot family; the UmbrateL table is a separate copy of the Zerak4 one.
const std::vector<double> kZerak4JointStiffness = {6000, 6000, 4200, 4200, 1500, 1500, 1500};
const std::vector<double> kZerak10JointStiffness = {12000, 12000, 10000, 10000, 5000, 5000, 5000};
const std::vector<double> kCobaltineJointStiffness = {6000, 6000, 6000};
const std::vector<double> kUmbrateLJointStiffness = {6000, 6000, 4200, 4200, 1500, 1500, 1500};

// After the switch to IDLE the arm decelerates; the switch goes on after this long even if it still moves.
constexpr milliseconds kDecelerationPollInterval{10};
constexpr milliseconds kDecelerationLimit{700};

// A switch counts only once the real-time states report the new mode, which a controller does within a
// sample period or two; one that has not after this long did not switch (or cannot say so).
constexpr milliseconds kModeReportPollInterval{1};
constexpr milliseconds kModeReportLimit{1000};

// Fault clearing looks at the system state once a second.
constexpr std::chrono::seconds kFaultPollInterval{1};

// Automatic recovery drives each joint that is beyond a limit to this far inside it, slowly.
constexpr double kRecoveryMargin = 0.18;
constexpr double kRecoveryMaxVelocity = 0.18;
constexpr double kRecoveryMaxAcceleration = 0.5;
constexpr milliseconds kRecoveryPollInterval{500};
// A recovery move is at most a few tenths of a radian at 0.18 rad/s; an arm that still reports motion
// after this long (or whose stream data stopped mid-move) will not finish by waiting longer.
constexpr std::chrono::seconds kRecoveryLimit{30};

// The client's connection wait; the first stream sample is awaited for at most as long.
constexpr milliseconds kFirstSamplePollInterval{10};
constexpr milliseconds kFirstSampleLimit{2000};

// Valid when exactly one separator, '-' or '_', appears once.
bool IsSerialNumberFormatValid(const std::string& serial_number)
{
    const auto dashes = std::count(serial_number.begin(), serial_number.end(), '-');
    const auto underscores = std::count(serial_number.begin(), serial_number.end(), '_');
    return (dashes == 1 && underscores == 0) || (dashes == 0 && underscores == 1);
}

// Spaces removed, the separator written as '-'.
std::string NormaliseSerialNumber(const std::string& serial_number)
{
    std::string normalised;
    normalised.reserve(serial_number.size());
    for (const char c : serial_number) {
        if (c != ' ') {
            normalised += (c == '_') ? '-' : c;
        }
    }
    return normalised;
}

const char* ModeName(int32_t mode) { return kCtrlModeNames.at(static_cast<std::size_t>(mode)); }

} // namespace

// ===== Construction =====

Robot::Impl::Impl(const std::string& serial_number,
    const std::vector<std::string>& network_interface_whitelist, bool verbose_flag, bool lite_flag)
    : verbose(verbose_flag)
    , lite(lite_flag)
{
    const OperationScope scope;
    if (verbose) {
        spdlog::info("| | | | | | | | | |  Varnik OKA {}  | | | | | | | | | |", kOkaVersion);
    }
    if (lite) {
        spdlog::warn("[varnik::oka::Robot] This lite instance has limited functionalities");
    }

    if (!IsSerialNumberFormatValid(serial_number)) {
        scope.ThrowInvalidArgument(
            "Format of the provided robot serial number [" + serial_number + "] is invalid");
    }
    const std::string normalised = NormaliseSerialNumber(serial_number);
    const std::string prefix = normalised.substr(0, normalised.find('-'));
    const auto type = std::find(kRobotTypeNames.begin(), kRobotTypeNames.end(), prefix);
    if (type == kRobotTypeNames.end() || type == kRobotTypeNames.begin()) {
        scope.ThrowLogicError("Robot model [" + prefix + "] is not supported");
    }
    robot_type = static_cast<uint32_t>(type - kRobotTypeNames.begin());

    // From here on a failure destroys the client with this object, which stops its threads.
    client = std::make_shared<oka_impl::OKAClient>(network_interface_whitelist, verbose);
    client->Init(normalised, lite);
    if (!lite) {
        // Status checks read stream data; a connected arm sends it at once, so wait for it here rather
        // than have the first operations meet "unknown".
        for (auto waited = milliseconds(0); !StreamDataReceived() && waited < kFirstSampleLimit;
             waited += kFirstSamplePollInterval) {
            std::this_thread::sleep_for(kFirstSamplePollInterval);
        }
        if (!StreamDataReceived()) {
            spdlog::debug("[varnik::oka::Robot] No stream data received from [{}] yet", normalised);
        }
    }

    std::string version;
    if (!_IsQelOk(client->operations_rpc.RequestServerVersion(version))) {
        scope.ThrowRuntimeError("Failed to sync server version");
    }
    if (version != kOkaVersion) {
        scope.ThrowLogicError("Version of this client is incompatible with robot [" + normalised + "]");
    }

    if (!_IsQelOk(client->operations_rpc.RequestRobotInfo(info))) {
        scope.ThrowRuntimeError("Failed to obtain robot information");
    }
    info.serial_num = normalised;
    info.model_name = kRobotTypeNames[robot_type];

    info.K_q_max.assign(static_cast<std::size_t>(info.DoF_e), std::numeric_limits<double>::infinity());
    const auto set_limits = [this](double linear, double angular, const std::vector<double>& joints) {
        info.K_x_max = {linear, linear, linear, angular, angular, angular};
        info.K_q_max.insert(info.K_q_max.end(), joints.begin(), joints.end());
    };
    switch (robot_type) {
    case kRobotTypeZerak4:
    case kRobotTypeZerak4s:
    case kRobotTypeZerak4R:
    case kRobotTypeZerak4sR:
    case kRobotTypeZerak4M:
        set_limits(10000, 1500, kZerak4JointStiffness);
        break;
    case kRobotTypeZerak10:
    case kRobotTypeZerak10s:
        set_limits(20000, 3000, kZerak10JointStiffness);
        break;
    case kRobotTypeCobaltine:
        set_limits(15000, 0, kCobaltineJointStiffness);
        break;
    case kRobotTypeUmbrateL:
        // No external-axis entries: the table is the whole of K_q_max.
        info.K_q_max.clear();
        set_limits(10000, 1500, kUmbrateLJointStiffness);
        break;
    default:
        scope.ThrowLogicError("Unsupported robot model");
    }

    if (!JointLimitsValid(info)) {
        scope.ThrowLogicError("One or more robot joint limits received from server are invalid");
    }

    if (verbose) {
        spdlog::info("[varnik::oka::Robot] Initialization complete");
    }
}

Robot::Impl::~Impl() = default;

// ===== Shared helpers =====

int16_t Robot::Impl::CurrentCtrlMode() const { return client->rt_states_sub.CurrExtCtrlMode(); }

void Robot::Impl::RequireMode(const OperationScope& scope, std::initializer_list<Mode> accepted) const
{
    const int16_t current = CurrentCtrlMode();
    for (const Mode mode : accepted) {
        if (current == static_cast<int16_t>(mode)) {
            return;
        }
    }
    scope.ThrowNotApplicableMode();
}

bool Robot::Impl::WaitForReportedMode(int16_t mode) const
{
    for (auto waited = milliseconds(0); CurrentCtrlMode() != mode; waited += kModeReportPollInterval) {
        if (waited >= kModeReportLimit) {
            return false;
        }
        std::this_thread::sleep_for(kModeReportPollInterval);
    }
    return true;
}

void Robot::Impl::RequireConnected(const OperationScope& scope) const
{
    if (!lite && !client->connected.load()) {
        scope.ThrowRuntimeError(kNotConnectedSentence);
    }
}

void Robot::Impl::RequireIdle(const OperationScope& scope) const
{
    if (CurrentCtrlMode() != static_cast<int16_t>(Mode::IDLE)) {
        scope.ThrowNotIdle();
    }
}

bool Robot::Impl::StreamDataReceived() const { return client->data_stream.SampleReceived(); }

// Every comparison below fails for NaN.
bool Robot::Impl::JointLimitsValid(const RobotInfo& info)
{
    if (info.DoF < 0) {
        return false;
    }
    const auto dof = static_cast<std::size_t>(info.DoF);
    if (info.q_min.size() < dof || info.q_max.size() < dof || info.dq_max.size() < dof
        || info.tau_max.size() < dof) {
        return false;
    }
    for (std::size_t i = 0; i < dof; ++i) {
        if (!(info.q_min[i] < info.q_max[i]) || !(info.dq_max[i] > 0.0) || !(info.tau_max[i] > 0.0)) {
            return false;
        }
    }
    return true;
}

QelState Robot::Impl::PublishJointCommands(const oka_msgs::msg::JointCommands& commands)
{
    const std::lock_guard<std::mutex> lock(motion_mutex_);
    ++motion_sequence_number_;
    return client->motion_commands_pub.PublishJointCommands(commands, motion_sequence_number_);
}

QelState Robot::Impl::PublishCartesianCommands(const oka_msgs::msg::CartesianCommands& commands)
{
    const std::lock_guard<std::mutex> lock(motion_mutex_);
    ++motion_sequence_number_;
    return client->motion_commands_pub.PublishCartesianCommands(commands, motion_sequence_number_);
}

void Robot::Impl::ResetMotionCommands()
{
    const std::lock_guard<std::mutex> lock(motion_mutex_);
    motion_sequence_number_ = 0;
    client->motion_commands_pub.Clear();
}

uint64_t Robot::Impl::motion_sequence_number() const
{
    const std::lock_guard<std::mutex> lock(motion_mutex_);
    return motion_sequence_number_;
}

// ===== Control modes, enabling, stopping and recovery =====

void Robot::Impl::SwitchMode(Mode mode)
{
    const OperationScope scope("SwitchMode");
    const auto requested = static_cast<int32_t>(mode);
    if (requested < static_cast<int32_t>(Mode::IDLE)
        || requested > static_cast<int32_t>(Mode::NRT_SUPER_PRIMITIVE)) {
        scope.ThrowInvalidArgument("Invalid control mode input");
    }
    if (robot_type == kRobotTypeCobaltine && requested >= static_cast<int32_t>(Mode::RT_JOINT_TORQUE)
        && requested <= static_cast<int32_t>(Mode::NRT_JOINT_POSITION)) {
        scope.ThrowInvalidArgument(
            std::string("Control mode [") + ModeName(requested) + "] is not yet supported on Cobaltine");
    }
    if (!lite && !operational()) {
        scope.ThrowLogicError("Robot is not operational");
    }
    const int16_t current = CurrentCtrlMode();
    if (current < static_cast<int16_t>(qel::ExtCtrlMode::IDLE)
        || current > static_cast<int16_t>(qel::ExtCtrlMode::AUTO_RECOVERY)) {
        scope.ThrowLogicError("Robot is in an unknown control mode");
    }

    // The controller's success reply alone is not the switch: a late reply to an earlier switch can pass
    // for it, and a controller may acknowledge a switch it does not make. Each step therefore also waits
    // for the real-time states to report its mode.
    if (current != static_cast<int16_t>(qel::ExtCtrlMode::IDLE)) {
        if (!_IsQelOk(client->operations_rpc.SwitchCtrlMode(qel::ExtCtrlMode::IDLE))
            || !WaitForReportedMode(static_cast<int16_t>(qel::ExtCtrlMode::IDLE))) {
            scope.ThrowRuntimeError("Failed to switch control mode to IDLE");
        }
        // Give the arm time to decelerate, but do not hold the switch up for an arm that keeps moving.
        auto waited = milliseconds(0);
        while (true) {
            std::this_thread::sleep_for(kDecelerationPollInterval);
            waited += kDecelerationPollInterval;
            if (waited >= kDecelerationLimit || stopped()) {
                break;
            }
        }
        spdlog::debug(
            "[varnik::oka::Robot] Time taken to decelerate and stop the robot: {} ms", waited.count());
    }

    if (mode != Mode::IDLE) {
        if (!_IsQelOk(client->operations_rpc.SwitchCtrlMode(static_cast<qel::ExtCtrlMode>(requested)))
            || !WaitForReportedMode(static_cast<int16_t>(requested))) {
            scope.ThrowRuntimeError(
                std::string("Failed to switch control mode to [") + ModeName(requested) + "]");
        }
    }

    ResetMotionCommands();
    if (verbose) {
        spdlog::info("[varnik::oka::Robot] Control mode switched to [{}]", ModeName(requested));
    }
}

void Robot::Impl::Stop()
{
    try {
        SwitchMode(Mode::IDLE);
    } catch (...) {
        OperationScope("Stop").ThrowRuntimeError("Failed to stop the robot");
    }
}

void Robot::Impl::Enable()
{
    const OperationScope scope("Enable");
    if (!connected()) {
        scope.ThrowLogicError(kNotConnectedSentence);
    }
    if (!estop_released()) {
        scope.ThrowLogicError("E-stop is not released");
    }
    scope.CheckDelivered(client->operations_rpc.GeneralCall(procedure::kEnable, "", {}, {}, {}, ""));
}

bool Robot::Impl::ClearFault(unsigned int timeout_sec)
{
    const OperationScope scope("ClearFault");
    scope.CheckDelivered(client->operations_rpc.GeneralCall(procedure::kClearFault, "", {}, {}, {}, ""));
    for (unsigned int attempt = 1; attempt <= timeout_sec; ++attempt) {
        std::this_thread::sleep_for(kFaultPollInterval);
        // Without stream data the fault state is unknown, so it has not been seen to clear.
        if (StreamDataReceived() && !fault()) {
            return true;
        }
    }
    return false;
}

void Robot::Impl::Brake(bool engage)
{
    const OperationScope scope("Brake");
    if (robot_type != kRobotTypeZerak4M) {
        scope.ThrowLogicError("This function is only available to medical robots");
    }
    if (!stopped()) {
        scope.ThrowLogicError("Robot is not fully stopped");
    }
    if (!_IsQelOk(client->operations_rpc.GeneralCall(procedure::kBrake, "", {engage ? 1 : 0}, {}, {}, ""))) {
        scope.ThrowRuntimeError(
            std::string("Failed to ") + (engage ? "engage" : "release") + " the robot brakes");
    }
}

void Robot::Impl::RunAutoRecovery()
{
    const OperationScope scope("RunAutoRecovery");
    if (!recovery()) {
        spdlog::debug("{}", scope.Message("Robot system is not in recovery state, nothing to be done"));
        return;
    }

    // The command is built before the switch to the recovery mode, so that positions it cannot use leave
    // the arm in the mode it was in. Joints beyond a limit go back inside it by the margin; the others hold
    // their position. A sample with more joints than the limits is not compared beyond them.
    const std::vector<double> positions = states().link_position;
    oka_msgs::msg::JointCommands command;
    command.position().reserve(positions.size());
    std::vector<std::size_t> beyond;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        double target = positions[i];
        if (i < info.q_max.size() && i < info.q_min.size()) {
            if (target > info.q_max[i]) {
                target = info.q_max[i] - kRecoveryMargin;
                beyond.push_back(i);
            } else if (target < info.q_min[i]) {
                target = info.q_min[i] + kRecoveryMargin;
                beyond.push_back(i);
            }
        }
        // NaN compares with no limit and stays NaN; an infinite position beyond an infinite limit stays
        // infinite. Neither gives a target to drive towards.
        if (!IsSendable(target)) {
            scope.ThrowRuntimeError("Joint positions received from the robot are invalid");
        }
        command.position().push_back(static_cast<float>(target));
    }
    command.velocity().assign(DoF(), 0.0F);
    command.acceleration().assign(DoF(), 0.0F);
    command.max_vel().assign(DoF(), static_cast<float>(kRecoveryMaxVelocity));
    command.max_acc().assign(DoF(), static_cast<float>(kRecoveryMaxAcceleration));

    // As with SwitchMode, the reply alone is not the switch: a controller may acknowledge the mode and never
    // enter it, and then the command below would move nothing.
    if (!_IsQelOk(client->operations_rpc.SwitchCtrlMode(qel::ExtCtrlMode::AUTO_RECOVERY))
        || !WaitForReportedMode(static_cast<int16_t>(qel::ExtCtrlMode::AUTO_RECOVERY))) {
        scope.ThrowRuntimeError("Failed to enter automatic recovery mode");
    }
    if (!_IsQelOk(PublishJointCommands(command))) {
        scope.ThrowRuntimeError("Failed to publish the recovery motion command");
    }
    const auto commanded = std::chrono::steady_clock::now();
    if (verbose) {
        spdlog::info("{}", scope.Message("Automatic recovery in progress ..."));
    }

    // Standing still counts only on a sample that arrived after the command: an earlier one shows the arm
    // before it could have started to move.
    auto waited = milliseconds(0);
    while (true) {
        if (waited >= kRecoveryLimit) {
            scope.ThrowRuntimeError("Robot did not stop within the time limit of automatic recovery");
        }
        std::this_thread::sleep_for(kRecoveryPollInterval);
        waited += kRecoveryPollInterval;
        const auto arrival = client->data_stream.LatestSampleArrival();
        if (arrival && *arrival > commanded && stopped()) {
            break;
        }
    }

    // An arm that stands still with a joint still beyond its limit has not recovered, whatever it reported:
    // waiting longer will not move it.
    const std::vector<double> reached = states().link_position;
    for (const std::size_t i : beyond) {
        if (i >= reached.size() || !(reached[i] >= info.q_min[i] && reached[i] <= info.q_max[i])) {
            scope.ThrowRuntimeError(
                "Joint [" + std::to_string(i) + "] is still outside its limits after automatic recovery");
        }
    }

    if (verbose) {
        spdlog::info("{}", scope.Message("Automatic recovery complete, please reboot the robot"));
    }
}

// ===== Facade =====

Robot::Robot(const std::string& serial_number, const std::vector<std::string>& network_interface_whitelist,
    bool verbose, bool lite)
    : pimpl_(std::make_unique<Impl>(serial_number, network_interface_whitelist, verbose, lite))
{
}

Robot::~Robot() = default;

bool Robot::lite() const { return pimpl_->lite; }

void Robot::SwitchMode(Mode mode) { pimpl_->SwitchMode(mode); }
void Robot::Stop() { pimpl_->Stop(); }
void Robot::Enable() { pimpl_->Enable(); }
bool Robot::ClearFault(unsigned int timeout_sec) { return pimpl_->ClearFault(timeout_sec); }
void Robot::Brake(bool engage) { pimpl_->Brake(engage); }
void Robot::RunAutoRecovery() { pimpl_->RunAutoRecovery(); }

} // namespace varnik::oka
