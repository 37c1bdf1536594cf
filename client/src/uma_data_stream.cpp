/*
 * Keeps the latest sample of the controller's basic data stream and answers queries from it. The
 * subscriber's callback copies each incoming message into latest_message under stream_mutex and
 * records the arrival time. Each getter takes the same mutex, so it reads one consistent sample.
 * GetRobotStates widens the sample into a cached RobotStates. It also derives the external wrench
 * in the world frame by rotating the TCP-frame wrenches through the orientation quaternion in the
 * TCP pose.
 */
#include "varnik/oka_impl/uma_data_stream.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace varnik::oka_impl {

namespace {

const std::string kStreamTopicPrefix = "varnik_uma/basic_stream_data/";

// Resizes the destination to the source length first, so the vector matches the message even when
// the sample's length changes.
void CopyWidened(const std::vector<float>& from, std::vector<double>& to)
{
    to.resize(from.size());
    for (size_t i = 0; i < from.size(); ++i) {
        to[i] = from[i];
    }
}

template <size_t N> void CopyWidened(const std::array<float, N>& from, std::array<double, N>& to)
{
    for (size_t i = 0; i < N; ++i) {
        to[i] = from[i];
    }
}

} // namespace

UMADataStream::~UMADataStream()
{
    // Let a callback in progress finish its copy, then delete the reader before the buffers and the lock.
    {
        // Taking and dropping the lock waits for any callback that is currently copying a sample.
        std::lock_guard<std::mutex> lock(stream_mutex);
    }
    subscriber.reset();
}

QelState UMADataStream::Init(
    const varnik::middleware2::RealtimeUdpNode& node, const std::string& topic_suffix)
{
    const std::string topic = kStreamTopicPrefix + topic_suffix;
    spdlog::debug("[varnik::oka::Robot] Creating subscriber on topic: {}", topic);
    auto new_subscriber = std::make_shared<
        varnik::middleware2::FastDDSSubscriber<varnik_uma_msgs::msg::AllBasicStreamDataPubSubType>>(
        node.participant(), topic, [this] { SubCallback(); }, &incoming_message, 1);
    new_subscriber->InitializeRealtimeSocketProfile();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The member is set only after the reader's socket profile has been initialised and the pause
    // has passed.
    subscriber = std::move(new_subscriber);
    return _MakeQelState(GENERAL_OK);
}

void UMADataStream::SubCallback()
{
    std::lock_guard<std::mutex> lock(stream_mutex);
    latest_message = incoming_message;
    // The arrival is stored before the flag, so a reader that sees the flag also sees a time.
    sample_arrival.store(std::chrono::steady_clock::now().time_since_epoch().count());
    sample_received.store(true);
}

std::optional<std::chrono::steady_clock::time_point> UMADataStream::LatestSampleArrival() const
{
    // Before the first sample there is no arrival to report.
    if (!sample_received.load()) {
        return std::nullopt;
    }
    // The stored tick count is turned back into a steady_clock time point.
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(sample_arrival.load()));
}

varnik::oka::RobotStates UMADataStream::GetRobotStates()
{
    // cached_states is written under the stream lock as well, so two concurrent calls do not
    // interleave their writes. The caller receives a copy.
    std::lock_guard<std::mutex> lock(stream_mutex);
    const auto& time = latest_message.server_time();
    cached_states.server_time = {time.sec(), time.nanosec()};

    const auto& joint = latest_message.joint();
    CopyWidened(joint.link_position(), cached_states.link_position);
    CopyWidened(joint.motor_position(), cached_states.motor_position);
    CopyWidened(joint.link_velocity(), cached_states.link_velocity);
    CopyWidened(joint.motor_velocity(), cached_states.motor_velocity);
    CopyWidened(joint.torque(), cached_states.torque);
    CopyWidened(joint.torque_des(), cached_states.torque_des);
    CopyWidened(joint.torque_dot(), cached_states.torque_dot);
    CopyWidened(joint.torque_ext(), cached_states.torque_ext);
    CopyWidened(joint.torque_interact(), cached_states.torque_interact);
    CopyWidened(joint.temperature(), cached_states.temperature);

    const auto& cartesian = latest_message.cartesian();
    CopyWidened(cartesian.tcp_pose(), cached_states.tcp_pose);
    CopyWidened(cartesian.tcp_velocity(), cached_states.tcp_velocity);
    CopyWidened(cartesian.flange_pose(), cached_states.flange_pose);
    CopyWidened(cartesian.ft_sensor_raw(), cached_states.ft_sensor_raw);
    CopyWidened(cartesian.ext_wrench_in_tcp(), cached_states.ext_wrench_in_tcp);
    CopyWidened(cartesian.ext_wrench_in_tcp_raw(), cached_states.ext_wrench_in_tcp_raw);

    // Runs after tcp_pose and both TCP-frame wrenches have been filled in, because it reads them.
    SetExtWrenchInWorld(cached_states);
    return cached_states;
}

void UMADataStream::SetExtWrenchInWorld(varnik::oka::RobotStates& states)
{
    // tcp_pose holds the orientation quaternion at indices 3 to 6 in the order w, x, y, z.
    double w = states.tcp_pose[3];
    double x = states.tcp_pose[4];
    double y = states.tcp_pose[5];
    double z = states.tcp_pose[6];
    const double norm_sq = w * w + x * x + y * y + z * z;
    // Normalising lets a quaternion of any length give a pure rotation. For example, (2, 0, 0, 0)
    // becomes (1, 0, 0, 0), the identity.
    if (norm_sq > 0.0) {
        const double norm = std::sqrt(norm_sq);
        w /= norm;
        x /= norm;
        y /= norm;
        z /= norm;
    }
    // A zero quaternion leaves R at the identity.
    const double r[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
        {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
        {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)},
    };
    const auto rotate = [&r](const std::array<double, 6>& in, std::array<double, 6>& out) {
        // The force half (0 to 2) and the torque half (3 to 5) are rotated separately with the
        // same matrix.
        for (size_t half = 0; half < 6; half += 3) {
            for (size_t row = 0; row < 3; ++row) {
                out[half + row] = r[row][0] * in[half] + r[row][1] * in[half + 1] + r[row][2] * in[half + 2];
            }
        }
    };
    rotate(states.ext_wrench_in_tcp, states.ext_wrench_in_world);
    rotate(states.ext_wrench_in_tcp_raw, states.ext_wrench_in_world_raw);
}

int32_t UMADataStream::GetSystemState() const
{
    std::lock_guard<std::mutex> lock(stream_mutex);
    // The state is read as unsigned 16 bits, so the int32 result lies in 0 to 65535.
    return static_cast<uint16_t>(latest_message.system_status().system_state());
}

int32_t UMADataStream::SafetyBoardState() const
{
    std::lock_guard<std::mutex> lock(stream_mutex);
    // This value is read as signed 16 bits, so its sign is kept, within -32768 to 32767.
    return static_cast<int16_t>(latest_message.system_status().safety_state());
}

std::array<bool, 8> UMADataStream::SafetyInputs() const
{
    std::lock_guard<std::mutex> lock(stream_mutex);
    // Each getter returns a copy made under the lock, so it never reflects a half-written sample.
    return latest_message.system_status().safety_inputs();
}

std::array<bool, 18> UMADataStream::GetDigitalInput() const
{
    std::lock_guard<std::mutex> lock(stream_mutex);
    return latest_message.system_status().digital_inputs();
}

std::vector<float> UMADataStream::GetMultiContactForces() const
{
    std::lock_guard<std::mutex> lock(stream_mutex);
    return latest_message.joint().link_contact_force();
}

std::vector<float> UMADataStream::GetMultiContactPos() const
{
    std::lock_guard<std::mutex> lock(stream_mutex);
    return latest_message.joint().link_contact_pos();
}

} // namespace varnik::oka_impl
