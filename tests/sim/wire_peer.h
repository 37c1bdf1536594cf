// A bare DDS peer on one arm's topics, with the same QoS as the robot client's endpoints (volatile; reliable
// requests, replies and event log; best-effort periodic topics). It lets the simulator's tests look at the
// wire without the client layers.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include "oka_msgs/msg/MotionCommandsPubSubTypes.h"
#include "oka_msgs/msg/RPCReplyPubSubTypes.h"
#include "oka_msgs/msg/RPCRequestPubSubTypes.h"
#include "oka_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "unique_serial.h"
#include "varnik_uma_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "varnik_uma_msgs/msg/EventLogPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCReplyPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCRequestPubSubTypes.h"
#include "wait_for.h"

namespace varnik::sim::test {

namespace dds = eprosima::fastdds::dds;

using varnik::test::UniqueSerial;
using varnik::test::WaitFor;

// Sends heartbeats, motion commands and both kinds of RPC requests, and collects what the arm
// publishes, through listeners that run on DDS threads and store into fields guarded by one mutex.
class WirePeer {
public:
    explicit WirePeer(const std::string& serial)
    {
        // Topic names use the serial with spaces dropped and '-' turned into '_', e.g. "Zerak4-1"
        // becomes "Zerak4_1".
        std::string suffix;
        for (char c : serial) {
            if (c != ' ')
                suffix += (c == '-') ? '_' : c;
        }
        dds::DomainParticipantQos pqos;
        pqos.name("wire_peer");
        pqos.transport().use_builtin_transports = false;
        auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
        udp->interfaceWhiteList = {"127.0.0.1"};
        pqos.transport().user_transports.push_back(udp);
        participant_ = dds::DomainParticipantFactory::get_instance()->create_participant(10, pqos);
        publisher_ = participant_->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
        subscriber_ = participant_->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);

        // The member listeners and type supports are initialised before this constructor body
        // runs, so their addresses are valid when passed to Reader.
        heartbeat_ = Writer(bool_type_, "varnik_oka/heartbeat/" + suffix, false);
        motion_ = Writer(motion_type_, "varnik_oka/motion_commands/" + suffix, false);
        request_ = Writer(request_type_, "varnik_oka/RPC/" + suffix + "_request", true);
        data_request_ = Writer(data_request_type_, "varnik_uma/non_stream_rpc/" + suffix + "_request", true);
        // Readers are not kept; the subscriber owns them and delete_contained_entities frees them.
        Reader(rt_type_, "varnik_oka/rt_states/" + suffix, false, &rt_listener_);
        Reader(stream_type_, "varnik_uma/basic_stream_data/" + suffix, false, &stream_listener_);
        Reader(event_type_, "varnik_uma/robot_log/" + suffix, true, &event_listener_);
        Reader(reply_type_, "varnik_oka/RPC/" + suffix + "_reply", true, &reply_listener_);
        Reader(
            data_reply_type_, "varnik_uma/non_stream_rpc/" + suffix + "_reply", true, &data_reply_listener_);
    }

    ~WirePeer()
    {
        // Runs before the members are destroyed, so the readers are gone before the listeners they
        // point to.
        participant_->delete_contained_entities();
        dds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
    }

    // Sends a default-constructed Bool; the result tells whether the writer accepted it.
    bool SendHeartbeat()
    {
        std_msgs::msg::Bool msg;
        return heartbeat_->write(&msg);
    }
    bool SendMotion(oka_msgs::msg::MotionCommands& msg) { return motion_->write(&msg); }

    // Writes the request and waits for the next reply (as the client does: matched by time alone).
    std::optional<oka_msgs::msg::RPCReply> Call(oka_msgs::msg::RPCRequest& request,
        std::chrono::milliseconds timeout = std::chrono::milliseconds(2000))
    {
        // The reply count is taken before writing, so the returned reply is the one at that index:
        // the first to arrive after the count was taken. Nothing in it is checked against the
        // request.
        const size_t seen = Count(replies_);
        if (!request_->write(&request))
            return std::nullopt;
        // Gives nullopt when the write fails or no new reply arrives within the timeout.
        if (!WaitFor([&] { return Count(replies_) > seen; }, timeout))
            return std::nullopt;
        std::lock_guard<std::mutex> lock(mu_);
        return replies_[seen];
    }
    std::optional<oka_msgs::msg::RPCReply> Call(uint16_t id, std::vector<int32_t> ints = {},
        std::vector<float> floats = {}, std::vector<std::string> strings = {},
        const std::string& long_string = "")
    {
        // Copies the arguments into a fresh request, leaving all other fields at their defaults,
        // and sends it through the overload above.
        auto request = std::make_unique<oka_msgs::msg::RPCRequest>();
        request->procedure_id(id);
        request->int_args(ints);
        request->float_args(floats);
        request->string_args(strings);
        request->long_string_arg() = long_string;
        return Call(*request);
    }

    // Same count-then-wait pattern as Call, on the non-stream RPC topics, with a fixed 2 s
    // timeout.
    std::optional<varnik_uma_msgs::msg::RPCReply> DataCall(uint16_t id)
    {
        const size_t seen = Count(data_replies_);
        varnik_uma_msgs::msg::RPCRequest request;
        request.request_id(id);
        if (!data_request_->write(&request))
            return std::nullopt;
        if (!WaitFor([&] { return Count(data_replies_) > seen; }, std::chrono::milliseconds(2000)))
            return std::nullopt;
        std::lock_guard<std::mutex> lock(mu_);
        return data_replies_[seen];
    }

    // The accessors return copies taken under the lock, giving a consistent snapshot while the
    // listeners keep writing.
    std::optional<oka_msgs::msg::RealtimeStates> rt() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return rt_;
    }
    std::optional<varnik_uma_msgs::msg::AllBasicStreamData> stream() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return stream_;
    }
    size_t rt_count() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return rt_count_;
    }
    std::vector<varnik_uma_msgs::msg::EventLog> events() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    size_t reply_count() const { return Count(replies_); }

    // True once every request writer and reply reader of this peer has matched the arm.
    bool WaitMatched(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        // All four writers must have at least one matched reader. Matching on the receiving side
        // is shown instead by data: at least one rt_states sample and one stream sample must have
        // arrived.
        return WaitFor(
            [&] {
                for (dds::DataWriter* writer : {heartbeat_, motion_, request_, data_request_}) {
                    dds::PublicationMatchedStatus status;
                    writer->get_publication_matched_status(status);
                    if (status.current_count == 0)
                        return false;
                }
                return rt_count() > 0 && stream().has_value();
            },
            timeout);
    }

private:
    // Drains every sample available on each callback into one reused message object. Samples whose
    // valid_data is false (state changes without data) are not passed to the sink.
    template <typename M> class Listener : public dds::DataReaderListener {
    public:
        explicit Listener(std::function<void(const M&)> sink)
            : sink_(std::move(sink))
        {
        }
        void on_data_available(dds::DataReader* reader) override
        {
            auto msg = std::make_unique<M>();
            dds::SampleInfo info;
            while (reader->take_next_sample(msg.get(), &info) == ReturnCode_t::RETCODE_OK) {
                if (info.valid_data)
                    sink_(*msg);
            }
        }

    private:
        std::function<void(const M&)> sink_;
    };

    // Locks mu_, so it must not be called while mu_ is already held; std::mutex is not recursive.
    // Call and DataCall take the lock only after their waits are over.
    template <typename V> size_t Count(const std::vector<V>& v) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return v.size();
    }

    // Registers the type, creates the topic under the "rt/" prefix used for ROS 2 topics on DDS,
    // and sets up a volatile writer. Reliable writers keep the last 10 samples and best-effort
    // ones only the latest. Data sharing is off, so samples always go through the transport.
    dds::DataWriter* Writer(dds::TypeSupport& type, const std::string& name, bool reliable)
    {
        type.register_type(participant_);
        dds::Topic* topic
            = participant_->create_topic("rt/" + name, type.get_type_name(), dds::TOPIC_QOS_DEFAULT);
        dds::DataWriterQos qos = publisher_->get_default_datawriter_qos();
        qos.durability().kind = dds::VOLATILE_DURABILITY_QOS;
        qos.reliability().kind = reliable ? dds::RELIABLE_RELIABILITY_QOS : dds::BEST_EFFORT_RELIABILITY_QOS;
        qos.history().kind = dds::KEEP_LAST_HISTORY_QOS;
        qos.history().depth = reliable ? 10 : 1;
        qos.publish_mode().kind = dds::ASYNCHRONOUS_PUBLISH_MODE;
        qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
        qos.data_sharing().off();
        return publisher_->create_datawriter(topic, qos);
    }

    // Same QoS as Writer, so each reader matches the arm's writer of the same reliability.
    void Reader(
        dds::TypeSupport& type, const std::string& name, bool reliable, dds::DataReaderListener* listener)
    {
        type.register_type(participant_);
        dds::Topic* topic
            = participant_->create_topic("rt/" + name, type.get_type_name(), dds::TOPIC_QOS_DEFAULT);
        dds::DataReaderQos qos = subscriber_->get_default_datareader_qos();
        qos.durability().kind = dds::VOLATILE_DURABILITY_QOS;
        qos.reliability().kind = reliable ? dds::RELIABLE_RELIABILITY_QOS : dds::BEST_EFFORT_RELIABILITY_QOS;
        qos.history().kind = dds::KEEP_LAST_HISTORY_QOS;
        qos.history().depth = reliable ? 10 : 1;
        qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
        qos.data_sharing().off();
        subscriber_->create_datareader(topic, qos, listener);
    }

    // Guards every received-data field below; mutable so the const accessors can lock it.
    mutable std::mutex mu_;
    std::optional<oka_msgs::msg::RealtimeStates> rt_;
    // Counts every rt_states sample, while rt_ keeps only the latest.
    size_t rt_count_ = 0;
    // Only the latest stream sample is kept; events and replies are appended and never cleared.
    std::optional<varnik_uma_msgs::msg::AllBasicStreamData> stream_;
    std::vector<varnik_uma_msgs::msg::EventLog> events_;
    std::vector<oka_msgs::msg::RPCReply> replies_;
    std::vector<varnik_uma_msgs::msg::RPCReply> data_replies_;

    // Each sink captures this and runs on a DDS thread, hence the lock in every one.
    Listener<oka_msgs::msg::RealtimeStates> rt_listener_{[this](const auto& m) {
        std::lock_guard<std::mutex> lock(mu_);
        rt_ = m;
        ++rt_count_;
    }};
    Listener<varnik_uma_msgs::msg::AllBasicStreamData> stream_listener_{[this](const auto& m) {
        std::lock_guard<std::mutex> lock(mu_);
        stream_ = m;
    }};
    Listener<varnik_uma_msgs::msg::EventLog> event_listener_{[this](const auto& m) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(m);
    }};
    Listener<oka_msgs::msg::RPCReply> reply_listener_{[this](const auto& m) {
        std::lock_guard<std::mutex> lock(mu_);
        replies_.push_back(m);
    }};
    Listener<varnik_uma_msgs::msg::RPCReply> data_reply_listener_{[this](const auto& m) {
        std::lock_guard<std::mutex> lock(mu_);
        data_replies_.push_back(m);
    }};

    // Each TypeSupport owns its PubSubType and is registered with the participant by every Writer
    // or Reader call that uses it.
    dds::TypeSupport bool_type_{new std_msgs::msg::BoolPubSubType()};
    dds::TypeSupport motion_type_{new oka_msgs::msg::MotionCommandsPubSubType()};
    dds::TypeSupport request_type_{new oka_msgs::msg::RPCRequestPubSubType()};
    dds::TypeSupport reply_type_{new oka_msgs::msg::RPCReplyPubSubType()};
    dds::TypeSupport rt_type_{new oka_msgs::msg::RealtimeStatesPubSubType()};
    dds::TypeSupport stream_type_{new varnik_uma_msgs::msg::AllBasicStreamDataPubSubType()};
    dds::TypeSupport event_type_{new varnik_uma_msgs::msg::EventLogPubSubType()};
    dds::TypeSupport data_request_type_{new varnik_uma_msgs::msg::RPCRequestPubSubType()};
    dds::TypeSupport data_reply_type_{new varnik_uma_msgs::msg::RPCReplyPubSubType()};

    // Created in the constructor and owned by the DDS factory and participant; freed only in the
    // destructor.
    dds::DomainParticipant* participant_ = nullptr;
    dds::Publisher* publisher_ = nullptr;
    dds::Subscriber* subscriber_ = nullptr;
    dds::DataWriter* heartbeat_ = nullptr;
    dds::DataWriter* motion_ = nullptr;
    dds::DataWriter* request_ = nullptr;
    dds::DataWriter* data_request_ = nullptr;
};

} // namespace varnik::sim::test
