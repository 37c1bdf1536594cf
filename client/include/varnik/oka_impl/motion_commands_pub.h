#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "oka_msgs/msg/MotionCommands.h"
#include "oka_msgs/msg/MotionCommandsPubSubTypes.h"
#include "varnik/base/qel_state.h"
#include "varnik/middleware2/fastdds_publisher.h"
#include "varnik/middleware2/nodes.h"

namespace varnik::oka_impl {

// Holds one motion-command message and publishes it on the arm's motion-command topic. The caller numbers
// the commands; this class never creates or advances a sequence number.
class MotionCommandsPub {
public:
    MotionCommandsPub() = default;
    MotionCommandsPub(const MotionCommandsPub&) = delete;
    MotionCommandsPub& operator=(const MotionCommandsPub&) = delete;
    virtual ~MotionCommandsPub();

    // Throws: runtime_error when a DDS entity cannot be created. The other members throw nothing.
    QelState Init(const varnik::middleware2::RealtimeUdpNode& node, const std::string& topic_suffix);

    // Each replaces its own part and the sequence number; the other part keeps what was last set.
    void SetJointCommands(const oka_msgs::msg::JointCommands& commands, uint64_t sequence_num);
    void SetCartesianCommands(const oka_msgs::msg::CartesianCommands& commands, uint64_t sequence_num);
    // Back to the default message: sequence number 0, empty joint part, zero Cartesian part.
    void Clear();
    // Writes the held message once.
    QelState Publish();

    // Set and publish under one hold of the message lock, so that a Clear from another thread (a mode
    // switch) can never make the write send the cleared default message.
    QelState PublishJointCommands(const oka_msgs::msg::JointCommands& commands, uint64_t sequence_num);
    QelState PublishCartesianCommands(
        const oka_msgs::msg::CartesianCommands& commands, uint64_t sequence_num);

    // A copy of the held message.
    oka_msgs::msg::MotionCommands message() const;

    // The writer as created, for reading back its QoS; null before Init. Writes go through Publish.
    const eprosima::fastdds::dds::DataWriter* writer() const
    {
        return publisher ? publisher->writer() : nullptr;
    }

private:
    QelState WriteLocked();

    std::shared_ptr<varnik::middleware2::FastDDSPublisher<oka_msgs::msg::MotionCommandsPubSubType>> publisher;
    oka_msgs::msg::MotionCommands held_message;
    mutable std::mutex message_mutex;
};

} // namespace varnik::oka_impl
