#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "std_msgs/msg/BoolPubSubTypes.h"
#include "varnik/base/qel_state.h"
#include "varnik/middleware2/fastdds_publisher.h"
#include "varnik/middleware2/nodes.h"
#include "varnik/oka_impl/motion_commands_pub.h"
#include "varnik/oka_impl/operations_rpc.h"
#include "varnik/oka_impl/realtime_states_sub.h"
#include "varnik/oka_impl/uma_data_rpc.h"
#include "varnik/oka_impl/uma_data_stream.h"
#include "varnik/oka_impl/uma_log_event.h"

namespace varnik::oka_impl {

// The connection to one arm controller: two participants, the services on them, the heartbeat and the
// connection and timeliness monitors. The single-arm API uses the public members directly.
//
// Declaration order is the shut-down order reversed: the participants come first so that they outlive every
// entity created on them, and every service is gone before either participant is deleted.
class OKAClient {
    // Declared first, so destroyed last: once the participants, and the threads they ran, are gone, it hands
    // the memory they freed back to the system (see oka_client.cpp).
    struct FreedMemoryReturn {
        FreedMemoryReturn() = default;
        FreedMemoryReturn(const FreedMemoryReturn&) = delete;
        FreedMemoryReturn& operator=(const FreedMemoryReturn&) = delete;
        ~FreedMemoryReturn();
    };
    FreedMemoryReturn freed_memory_return_;

public:
    // Throws: runtime_error when a participant cannot be created on the whitelisted interfaces.
    OKAClient(const std::vector<std::string>& network_interface_whitelist, bool verbose);
    OKAClient(const OKAClient&) = delete;
    OKAClient& operator=(const OKAClient&) = delete;
    virtual ~OKAClient();

    // Starts the services for the arm `serial_num` and, unless lite, the monitors; then waits up to 2 s for
    // the arm's real-time states. Throws std::runtime_error when a service fails or the arm stays silent.
    // Throws: runtime_error (a service does not start, the arm stays silent).
    void Init(const std::string& serial_num, bool lite);
    // The services' half of Init.
    // Throws: runtime_error when a DDS entity cannot be created; other failures are the status.
    QelState InitMiddleware(const std::string& serial_num, bool lite);

    // Monitor thread bodies; each runs until stop_monitors is set.
    void MonitorConnection(const RealtimeStatesSub& rt_states);
    void MonitorTimeliness(const RealtimeStatesSub& rt_states);

    varnik::middleware2::DefaultNode default_node;
    varnik::middleware2::RealtimeUdpNode rt_udp_node;
    UMADataRpc data_rpc;
    UMADataStream data_stream;
    UMALogEvent log_event;
    RealtimeStatesSub rt_states_sub;
    MotionCommandsPub motion_commands_pub;
    OperationsRPC operations_rpc;
    std::thread connection_monitor;
    std::thread timeliness_monitor;
    // Whether real-time states are arriving; written only by the connection monitor.
    std::atomic<bool> connected{false};
    // Raised by the timeliness monitor when the failure limit is reached; cleared by the single-arm API.
    std::atomic<bool> timeliness_fault{false};
    std::atomic<bool> stop_monitors{false};
    std::shared_ptr<varnik::middleware2::FastDDSPublisher<std_msgs::msg::BoolPubSubType>> heartbeat_pub;
    const bool verbose;
    std::atomic<uint32_t> timeliness_failure_limit{3};
};

// The part of every topic name that names the arm: the serial number with each '-' written as '_'.
std::string TopicSuffix(const std::string& serial_num);

} // namespace varnik::oka_impl
