/*
 * Publishes the arm's motion-command message over the real-time participant. A single held
 * message, guarded by message_mutex, is changed by the setters and Clear and is written by Publish
 * or by the combined Publish calls, which set and write under one hold of the lock. Until Init has
 * stored the publisher, and in a lite client that never calls Init, every write returns
 * GENERAL_FAULT.
 */
#include "varnik/oka_impl/motion_commands_pub.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

namespace varnik::oka_impl {

namespace {
const std::string kMotionCommandsTopicPrefix = "varnik_oka/motion_commands/";
}

MotionCommandsPub::~MotionCommandsPub() = default;

QelState MotionCommandsPub::Init(
    const varnik::middleware2::RealtimeUdpNode& node, const std::string& topic_suffix)
{
    const std::string topic = kMotionCommandsTopicPrefix + topic_suffix;
    spdlog::debug("[varnik::oka::Robot] Creating publisher on topic: {}", topic);
    auto new_publisher
        = std::make_shared<varnik::middleware2::FastDDSPublisher<oka_msgs::msg::MotionCommandsPubSubType>>(
            node.participant(), topic);
    // Synchronous: a streamed command leaves on the caller's real-time thread, not on a library thread.
    new_publisher->InitializeRealtimeSocketProfile(true);
    // The pause gives discovery time to match the arm's reader before the first command is
    // written, as every other endpoint creation in the client does.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The publisher is stored only once it is set up, so WriteLocked reports a failed write rather
    // than using a half-made publisher.
    publisher = std::move(new_publisher);
    return _MakeQelState(GENERAL_OK);
}

void MotionCommandsPub::SetJointCommands(const oka_msgs::msg::JointCommands& commands, uint64_t sequence_num)
{
    std::lock_guard<std::mutex> lock(message_mutex);
    held_message.sequence_num(sequence_num);
    held_message.joint_commands(commands);
}

void MotionCommandsPub::SetCartesianCommands(
    const oka_msgs::msg::CartesianCommands& commands, uint64_t sequence_num)
{
    std::lock_guard<std::mutex> lock(message_mutex);
    held_message.sequence_num(sequence_num);
    held_message.cartesian_commands(commands);
}

void MotionCommandsPub::Clear()
{
    std::lock_guard<std::mutex> lock(message_mutex);
    // Clear writes nothing: unless a setter runs first, the next Publish sends this default
    // message.
    held_message = oka_msgs::msg::MotionCommands();
}

QelState MotionCommandsPub::Publish()
{
    std::lock_guard<std::mutex> lock(message_mutex);
    // WriteLocked expects message_mutex to be held already; every caller takes it first.
    return WriteLocked();
}

QelState MotionCommandsPub::PublishJointCommands(
    const oka_msgs::msg::JointCommands& commands, uint64_t sequence_num)
{
    std::lock_guard<std::mutex> lock(message_mutex);
    held_message.sequence_num(sequence_num);
    held_message.joint_commands(commands);
    return WriteLocked();
}

QelState MotionCommandsPub::PublishCartesianCommands(
    const oka_msgs::msg::CartesianCommands& commands, uint64_t sequence_num)
{
    std::lock_guard<std::mutex> lock(message_mutex);
    held_message.sequence_num(sequence_num);
    held_message.cartesian_commands(commands);
    return WriteLocked();
}

oka_msgs::msg::MotionCommands MotionCommandsPub::message() const
{
    std::lock_guard<std::mutex> lock(message_mutex);
    // The copy is taken under the lock, so it never mixes parts from two concurrent setters.
    return held_message;
}

QelState MotionCommandsPub::WriteLocked()
{
    // A lite client never starts this publisher: writing is refused like a failed write.
    if (publisher && publisher->writer() != nullptr && publisher->writer()->write(&held_message)) {
        return _MakeQelState(GENERAL_OK);
    }
    spdlog::error("[varnik::oka::Robot] Failed to publish motion commands message");
    return _MakeQelState(GENERAL_FAULT);
}

} // namespace varnik::oka_impl
