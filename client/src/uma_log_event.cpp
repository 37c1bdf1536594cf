/*
 * Collects robot event-log messages from one DDS topic: each received message becomes a RobotEvent
 * stamped with local receive time, is appended to a mutex-guarded list and is logged at a severity
 * picked from its level. Init starts the subscription, SubCallback runs on the listener's thread,
 * and events() gives other threads a copy of the list.
 */
#include "varnik/oka_impl/uma_log_event.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

namespace varnik::oka_impl {

namespace {
const std::string kEventLogTopicPrefix = "varnik_uma/robot_log/";
}

UMALogEvent::~UMALogEvent()
{
    // The reader goes first: its callback appends to the list under the lock below.
    subscriber.reset();
}

QelState UMALogEvent::Init(const varnik::middleware2::DefaultNode& node, const std::string& topic_suffix)
{
    const std::string topic = kEventLogTopicPrefix + topic_suffix;
    spdlog::debug("[varnik::oka::Robot] Creating subscriber on topic: {}", topic);
    // With filtering factor 1, every valid sample is taken into incoming_message and then
    // SubCallback runs.
    auto new_subscriber
        = std::make_shared<varnik::middleware2::FastDDSSubscriber<varnik_uma_msgs::msg::EventLogPubSubType>>(
            node.participant(), topic, [this] { SubCallback(); }, &incoming_message, 1);
    new_subscriber->InitializeDefaultProfile(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The member is set only after setup succeeds: if the profile throws, the new subscriber is
    // destroyed and any earlier one stays in place.
    subscriber = std::move(new_subscriber);
    return _MakeQelState(GENERAL_OK);
}

void UMALogEvent::SubCallback()
{
    varnik::oka::RobotEvent event{};
    event.level = incoming_message.level();
    event.id = incoming_message.id();
    event.description = incoming_message.description();
    event.consequences = incoming_message.consequences();
    event.probable_causes = incoming_message.probable_causes();
    event.recommended_actions = incoming_message.recommended_actions();
    event.timestamp = std::chrono::system_clock::now();
    {
        // The lock is held only for the append, so the logging below runs unlocked.
        std::lock_guard<std::mutex> lock(events_mutex);
        event_list.push_back(event);
    }
    // The description is the arm's text: it goes in as an argument, never as the format.
    switch (event.level) {
    case 1:
        spdlog::info("[Event Log] [{}] {}", event.id, event.description);
        break;
    case 2:
        spdlog::warn("[Event Log] [{}] {}", event.id, event.description);
        break;
    case 3:
        spdlog::error("[Event Log] [{}] {}", event.id, event.description);
        break;
    case 4:
        spdlog::critical("[Event Log] [{}] {}", event.id, event.description);
        break;
    // Events at other levels are kept in the list but not logged.
    default:
        break;
    }
}

std::vector<varnik::oka::RobotEvent> UMALogEvent::events() const
{
    std::lock_guard<std::mutex> lock(events_mutex);
    // Returns a copy, so callers can read it without holding the lock.
    return event_list;
}

} // namespace varnik::oka_impl
