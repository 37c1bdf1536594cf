#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "varnik/base/qel_state.h"
#include "varnik/middleware2/fastdds_subscriber.h"
#include "varnik/middleware2/nodes.h"
#include "varnik/oka/data_types.h"
#include "varnik_uma_msgs/msg/AllBasicStreamData.h"
#include "varnik_uma_msgs/msg/AllBasicStreamDataPubSubTypes.h"

namespace varnik::oka_impl {

// The data service's stream: keeps the latest sample; converts it to robot states on demand, on the
// caller's thread, so the listener only copies.
class UMADataStream {
public:
    UMADataStream() = default;
    UMADataStream(const UMADataStream&) = delete;
    UMADataStream& operator=(const UMADataStream&) = delete;
    virtual ~UMADataStream();

    // Throws: runtime_error when a DDS entity cannot be created. The other members throw nothing.
    QelState Init(const varnik::middleware2::RealtimeUdpNode& node, const std::string& topic_suffix);

    // Run by the subscriber's listener thread for every valid sample taken into the incoming message.
    void SubCallback();

    varnik::oka::RobotStates GetRobotStates();
    // Rotates both TCP-frame wrenches into the world frame by the orientation of tcp_pose.
    static void SetExtWrenchInWorld(varnik::oka::RobotStates& states);

    int32_t GetSystemState() const;
    int32_t SafetyBoardState() const;
    std::array<bool, 8> SafetyInputs() const;
    std::array<bool, 18> GetDigitalInput() const;
    std::vector<float> GetMultiContactForces() const;
    std::vector<float> GetMultiContactPos() const;

    // Whether any stream sample has arrived. Until one has, the getters return zeros and all-false inputs,
    // which read like a released emergency stop and a standing arm: callers must treat them as unknown.
    bool SampleReceived() const { return sample_received.load(); }
    // When the latest sample arrived, by the steady clock; empty until one has. Safety checks use it to tell
    // a stream that stopped from an arm that stands still.
    std::optional<std::chrono::steady_clock::time_point> LatestSampleArrival() const;

private:
    varnik_uma_msgs::msg::AllBasicStreamData incoming_message;
    varnik_uma_msgs::msg::AllBasicStreamData latest_message;
    std::shared_ptr<
        varnik::middleware2::FastDDSSubscriber<varnik_uma_msgs::msg::AllBasicStreamDataPubSubType>>
        subscriber;
    mutable std::mutex stream_mutex;
    varnik::oka::RobotStates cached_states{};
    std::atomic<bool> sample_received{false};
    std::atomic<std::chrono::steady_clock::rep> sample_arrival{0};
};

} // namespace varnik::oka_impl
