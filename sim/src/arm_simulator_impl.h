// The simulated arm's private side, shared by its three sources: setup (participant, endpoints, start and
// stop), serving (the ticking thread, the request workers and the DDS listeners) and accessors (the knobs and
// records the facade hands out).
//
// Locks: `mu_` guards the arm state, the records and the reply rules; `queue_mu_` guards the request queues
// and the stop flag (and every interruptible sleep waits on it); `match_mu_` guards the sets of matched
// readers. No code holds two of them at once, and no DDS write happens under any of them. Apart from them,
// `rpc_endpoints_mu_` keeps the request readers and reply writers alive while a reply is written: it is held
// across that write and across removing or recreating them; match_mu_ is the only lock taken under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/SampleIdentity.h>
#include <fastdds/rtps/common/WriteParams.h>

#include "arm_state.h"
#include "oka_msgs/msg/MotionCommandsPubSubTypes.h"
#include "oka_msgs/msg/RPCReplyPubSubTypes.h"
#include "oka_msgs/msg/RPCRequestPubSubTypes.h"
#include "oka_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "spring_end.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "varnik/sim/arm_simulator.h"
#include "varnik_uma_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "varnik_uma_msgs/msg/EventLogPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCReplyPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCRequestPubSubTypes.h"

namespace varnik::sim {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::GuidPrefix_t;
using eprosima::fastrtps::rtps::SampleIdentity;
using eprosima::fastrtps::rtps::WriteParams;

class ReaderListener : public dds::DataReaderListener {
public:
    explicit ReaderListener(std::function<void(dds::DataReader*)> on_data)
        : on_data_(std::move(on_data))
    {
    }
    void on_data_available(dds::DataReader* reader) override { on_data_(reader); }

private:
    std::function<void(dds::DataReader*)> on_data_;
};

class MatchListener : public dds::DataWriterListener {
public:
    explicit MatchListener(std::function<void(const dds::PublicationMatchedStatus&)> on_match)
        : on_match_(std::move(on_match))
    {
    }
    void on_publication_matched(dds::DataWriter*, const dds::PublicationMatchedStatus& status) override
    {
        on_match_(status);
    }

private:
    std::function<void(const dds::PublicationMatchedStatus&)> on_match_;
};

class ArmSimulator::Impl {
public:
    explicit Impl(Options opts);
    ~Impl();

    static std::string MakeSuffix(const std::string& serial);
    static std::string MakeRobotType(const std::string& serial);
    void Start();
    void Stop();

    // ---- DDS set-up helpers ----
    dds::Topic* MakeTopic(const std::string& prefix, const std::string& tail, dds::TypeSupport& type_support);
    dds::Topic* TopicOf(const std::string& prefix, const std::string& tail, dds::TypeSupport& type_support);
    dds::DataWriterQos WriterQos(bool reliable, int depth, bool large) const;
    dds::DataReaderQos ReaderQos(bool reliable, int depth, bool large) const;
    // The request readers and reply writers of both services; called with rpc_endpoints_mu_ held (or
    // before the threads start).
    void CreateRequestEndpoints();
    void DeleteRequestEndpoints();

    // ---- threads ----
    void TickLoop();
    void OperationsLoop();
    void DataLoop();
    void ServeOperation(const OperationsRequest& request, const SampleIdentity& from);
    void ServeDataRequest(const DataRequest& request, const SampleIdentity& from);
    bool Sleep(std::chrono::milliseconds duration); // false when the arm stopped meanwhile
    void WaitForReader(const std::multiset<GuidPrefix_t>& readers, const GuidPrefix_t& from);
    ReplyRule TakeRule(std::map<uint16_t, ReplyRule>& rules, uint16_t id);

    // ---- listeners ----
    void OnHeartbeat(dds::DataReader* reader);
    void OnMotionCommand(dds::DataReader* reader);
    void OnOperationsRequest(dds::DataReader* reader);
    void OnDataRequest(dds::DataReader* reader);
    void OnMatch(std::multiset<GuidPrefix_t>& readers, const dds::PublicationMatchedStatus& status);

    const Options options;
    const std::string suffix;
    const std::string type;

    mutable std::mutex mu_;
    ArmState state;
    bool rt_paused = false;
    std::shared_ptr<SpringEnd> spring; // the ticking thread uses a copy taken under mu_, after releasing it
    std::optional<uint16_t> reported_mode; // in the real-time states instead of the arm's mode while set
    bool stream_paused = false;
    std::map<uint16_t, ReplyRule> operations_rules, data_rules;
    uint64_t heartbeats = 0;
    std::deque<Clock::time_point> heartbeat_times;
    uint64_t motion_count = 0;
    std::deque<MotionCommand> motions;
    std::deque<OperationsRequest> requests;
    std::deque<DataRequest> data_requests;
    std::optional<std::array<double, 6>> reported_wrench; // in the stream data instead of the arm's own
    std::optional<std::array<double, 7>> reported_tcp_pose; // in the stream data instead of the arm's own
    bool motion_commands_dropped = false;
    std::function<void(const MotionCommand&)> motion_observer; // called with a copy, after releasing mu_

    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    bool stopping = false;
    std::deque<std::pair<OperationsRequest, SampleIdentity>> operations_queue;
    std::deque<std::pair<DataRequest, SampleIdentity>> data_queue;

    mutable std::mutex match_mu_;
    mutable std::condition_variable match_cv_;
    std::multiset<GuidPrefix_t> operations_reply_readers, data_reply_readers, event_readers;

    std::atomic<bool> started{false};
    std::atomic<bool> stop_requested{false}; // read by waits that do not hold queue_mu_
    std::thread ticker, operations_worker, data_worker;

    dds::DomainParticipant* participant = nullptr;
    dds::Publisher* publisher = nullptr;
    dds::Subscriber* subscriber = nullptr;
    dds::DataWriter* rt_writer = nullptr;
    dds::DataWriter* stream_writer = nullptr;
    dds::DataWriter* event_writer = nullptr;
    std::mutex rpc_endpoints_mu_;
    dds::DataWriter* operations_reply_writer = nullptr; // guarded by rpc_endpoints_mu_ once started
    dds::DataWriter* data_reply_writer = nullptr; // guarded by rpc_endpoints_mu_ once started
    dds::DataReader* operations_request_reader = nullptr; // guarded by rpc_endpoints_mu_ once started
    dds::DataReader* data_request_reader = nullptr; // guarded by rpc_endpoints_mu_ once started

    dds::TypeSupport bool_type{new std_msgs::msg::BoolPubSubType()};
    dds::TypeSupport motion_type{new oka_msgs::msg::MotionCommandsPubSubType()};
    dds::TypeSupport rt_type{new oka_msgs::msg::RealtimeStatesPubSubType()};
    dds::TypeSupport operations_request_type{new oka_msgs::msg::RPCRequestPubSubType()};
    dds::TypeSupport operations_reply_type{new oka_msgs::msg::RPCReplyPubSubType()};
    dds::TypeSupport stream_type{new varnik_uma_msgs::msg::AllBasicStreamDataPubSubType()};
    dds::TypeSupport event_type{new varnik_uma_msgs::msg::EventLogPubSubType()};
    dds::TypeSupport data_request_type{new varnik_uma_msgs::msg::RPCRequestPubSubType()};
    dds::TypeSupport data_reply_type{new varnik_uma_msgs::msg::RPCReplyPubSubType()};

    // Receive buffers, each used only by its reader's listener. The operations request holds its bounded
    // strings in place (about a megabyte), so it lives on the heap.
    std::unique_ptr<oka_msgs::msg::RPCRequest> request_buffer = std::make_unique<oka_msgs::msg::RPCRequest>();

    ReaderListener heartbeat_listener{[this](dds::DataReader* r) { OnHeartbeat(r); }};
    ReaderListener motion_listener{[this](dds::DataReader* r) { OnMotionCommand(r); }};
    ReaderListener operations_listener{[this](dds::DataReader* r) { OnOperationsRequest(r); }};
    ReaderListener data_listener{[this](dds::DataReader* r) { OnDataRequest(r); }};
    MatchListener operations_match{[this](const auto& s) { OnMatch(operations_reply_readers, s); }};
    MatchListener data_match{[this](const auto& s) { OnMatch(data_reply_readers, s); }};
    MatchListener event_match{[this](const auto& s) { OnMatch(event_readers, s); }};
};

} // namespace varnik::sim
