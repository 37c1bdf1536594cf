#include "varnik/oka_impl/realtime_states_sub.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

namespace varnik::oka_impl {

namespace {
const std::string kRealtimeStatesTopicPrefix = "varnik_oka/rt_states/";
}

RealtimeStatesSub::~RealtimeStatesSub()
{
    // The reader goes first: its callback uses the buffers, the mutex and the counters below.
    subscriber.reset();
}

QelState RealtimeStatesSub::Init(
    const varnik::middleware2::RealtimeUdpNode& node, const std::string& topic_suffix)
{
    const std::string topic = kRealtimeStatesTopicPrefix + topic_suffix;
    spdlog::debug("[varnik::oka::Robot] Creating subscriber on topic: {}", topic);
    auto new_subscriber
        = std::make_shared<varnik::middleware2::FastDDSSubscriber<oka_msgs::msg::RealtimeStatesPubSubType>>(
            node.participant(), topic, [this] { SubCallback(); }, &incoming_states, 1);
    new_subscriber->InitializeRealtimeSocketProfile();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    subscriber = std::move(new_subscriber);
    return _MakeQelState(GENERAL_OK);
}

void RealtimeStatesSub::SubCallback()
{
    bool timeliness_failed = false;
    {
        std::lock_guard<std::mutex> lock(states_mutex);
        latest_states = incoming_states;
        timeliness_failed = latest_states.system_status().timeliness_failed();
    }
    if (timeliness_failed) {
        timeliness_latch.store(true);
    }
    // After the latch, so that a monitor that sees the new count also sees the report.
    sample_count.fetch_add(1);
}

bool RealtimeStatesSub::TimelinessFailed() const
{
    // One step: a report that lands between a read and a separate clear would be lost.
    return timeliness_latch.exchange(false);
}

varnik::oka::GripperStates RealtimeStatesSub::GripperStates()
{
    varnik::oka::GripperStates states{};
    std::lock_guard<std::mutex> lock(states_mutex);
    states.width = latest_states.gripper_states().width();
    states.force = latest_states.gripper_states().force();
    states.is_moving = latest_states.gripper_states().is_moving();
    return states;
}

bool RealtimeStatesSub::ProgramRunning()
{
    std::lock_guard<std::mutex> lock(states_mutex);
    return latest_states.system_status().program_running();
}

int16_t RealtimeStatesSub::CurrExtCtrlMode()
{
    std::lock_guard<std::mutex> lock(states_mutex);
    return static_cast<int16_t>(latest_states.system_status().ctrl_mode());
}

} // namespace varnik::oka_impl
