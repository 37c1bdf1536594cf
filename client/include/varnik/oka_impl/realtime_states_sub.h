#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "oka_msgs/msg/RealtimeStates.h"
#include "oka_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "varnik/base/qel_state.h"
#include "varnik/middleware2/fastdds_subscriber.h"
#include "varnik/middleware2/nodes.h"
#include "varnik/oka/data_types.h"

namespace varnik::oka_impl {

// The arm's real-time states: the latest sample, a sample counter for the connection monitor and a latch
// for the arm's reports of late real-time commands.
class RealtimeStatesSub {
public:
    RealtimeStatesSub() = default;
    RealtimeStatesSub(const RealtimeStatesSub&) = delete;
    RealtimeStatesSub& operator=(const RealtimeStatesSub&) = delete;
    virtual ~RealtimeStatesSub();

    // Throws: runtime_error when a DDS entity cannot be created. The other members throw nothing.
    QelState Init(const varnik::middleware2::RealtimeUdpNode& node, const std::string& topic_suffix);

    // Run by the subscriber's listener thread for every valid sample taken into incoming_states.
    void SubCallback();

    // True when a sample reported a timeliness failure since the last call; clears the report.
    bool TimelinessFailed() const;

    varnik::oka::GripperStates GripperStates();
    bool ProgramRunning();
    // The arm's control mode (a qel::ExtCtrlMode value); the wire's 16 bits read as signed.
    int16_t CurrExtCtrlMode();

    // Written only by the listener thread; handed to the subscriber by address.
    oka_msgs::msg::RealtimeStates incoming_states;
    // Number of samples handled so far; the connection monitor watches it change.
    std::atomic<uint64_t> sample_count{0};

    // The reader as created, for reading back its QoS; null before Init.
    const eprosima::fastdds::dds::DataReader* reader() const
    {
        return subscriber ? subscriber->reader() : nullptr;
    }

private:
    oka_msgs::msg::RealtimeStates latest_states;
    std::shared_ptr<varnik::middleware2::FastDDSSubscriber<oka_msgs::msg::RealtimeStatesPubSubType>>
        subscriber;
    mutable std::mutex states_mutex;
    mutable std::atomic<bool> timeliness_latch{false};
};

} // namespace varnik::oka_impl
