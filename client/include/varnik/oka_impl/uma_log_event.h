#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "varnik/base/qel_state.h"
#include "varnik/middleware2/fastdds_subscriber.h"
#include "varnik/middleware2/nodes.h"
#include "varnik/oka/data_types.h"
#include "varnik_uma_msgs/msg/EventLog.h"
#include "varnik_uma_msgs/msg/EventLogPubSubTypes.h"

namespace varnik::oka_impl {

// The arm's event log: keeps every event received since start-up and logs those of severity 1 to 4.
class UMALogEvent {
public:
    UMALogEvent() = default;
    UMALogEvent(const UMALogEvent&) = delete;
    UMALogEvent& operator=(const UMALogEvent&) = delete;
    virtual ~UMALogEvent();

    // Throws: runtime_error when a DDS entity cannot be created. The other members throw nothing.
    QelState Init(const varnik::middleware2::DefaultNode& node, const std::string& topic_suffix);

    // Run by the subscriber's listener thread for every valid sample taken into the incoming message.
    void SubCallback();

    // A copy of every event received so far, oldest first.
    std::vector<varnik::oka::RobotEvent> events() const;

private:
    varnik_uma_msgs::msg::EventLog incoming_message;
    mutable std::mutex events_mutex;
    std::vector<varnik::oka::RobotEvent> event_list;
    std::shared_ptr<varnik::middleware2::FastDDSSubscriber<varnik_uma_msgs::msg::EventLogPubSubType>>
        subscriber;
};

} // namespace varnik::oka_impl
