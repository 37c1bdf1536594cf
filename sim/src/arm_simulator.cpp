// The simulated arm on the wire: one participant, the controller's side of every topic, a ticking thread that
// moves the arm and publishes its states, and one worker per request topic that answers requests in order.
//
// Locks: `mu_` guards the arm state, the records and the reply rules; `queue_mu_` guards the request queues
// and the stop flag (and every interruptible sleep waits on it); `match_mu_` guards the sets of matched
// readers. No code holds two of them at once, and no DDS write happens under any of them.
#include "varnik/sim/arm_simulator.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include "arm_state.h"
#include "oka_msgs/msg/MotionCommandsPubSubTypes.h"
#include "oka_msgs/msg/RPCReplyPubSubTypes.h"
#include "oka_msgs/msg/RPCRequestPubSubTypes.h"
#include "oka_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "varnik_uma_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "varnik_uma_msgs/msg/EventLogPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCReplyPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCRequestPubSubTypes.h"

namespace varnik::sim {
namespace {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::GuidPrefix_t;

// Robot type names by serial-number prefix, index = the client's robot type.
constexpr std::array<const char*, 11> kRobotTypes = {"Unknown", "Zerak4", "Zerak4s", "Zerak4R", "Zerak4sR",
    "Zerak4M", "Zerak10", "Zerak10s", "Cobaltine", "UmbrateL", "UmbrateH"};

// Topic names are built by MakeTopic as "rt/" + prefix + suffix + tail. For example, a serial
// "Zerak4-000001" gives the operations request topic "rt/varnik_oka/RPC/Zerak4_000001_request" and
// the reply topic "...Zerak4_000001_reply".
const std::string kHeartbeatPrefix = "varnik_oka/heartbeat/";
const std::string kMotionCommandsPrefix = "varnik_oka/motion_commands/";
const std::string kRtStatesPrefix = "varnik_oka/rt_states/";
const std::string kOperationsPrefix = "varnik_oka/RPC/";
const std::string kStreamPrefix = "varnik_uma/basic_stream_data/";
const std::string kEventLogPrefix = "varnik_uma/robot_log/";
const std::string kDataServicePrefix = "varnik_uma/non_stream_rpc/";

// How long a reply waits for the requesting participant's reply reader to match: a client that has just come
// up may write its first request before discovery has paired our reply writer with its reader, and a reply
// written then would be lost.
constexpr std::chrono::milliseconds kReplyMatchWait{1000};

// Removes only the space character; tabs and other whitespace stay. For example, "Zerak4 -000001"
// becomes "Zerak4-000001".
std::string WithoutSpaces(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c != ' ')
            out += c;
    }
    return out;
}

// Forwards each data-available notification to a callback. The Impl holds these listeners as
// members, so they outlive the readers that Stop deletes.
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

// Forwards each publication-matched change of a writer to a callback; the writer itself is not
// passed on.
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

// Keeps only the participant part of an endpoint's GUID. A request's writer and the reply reader
// of the same client share this prefix, so WaitForReader can tell whether the requester's reply
// reader has matched.
GuidPrefix_t PrefixOf(const dds::InstanceHandle_t& handle)
{
    eprosima::fastrtps::rtps::GUID_t guid;
    eprosima::fastrtps::rtps::iHandle2GUID(guid, handle);
    return guid.guidPrefix;
}

// Narrows each element to float, one by one, for the message fields that carry floats.
template <size_t N> std::array<float, N> ToFloats(const std::array<double, N>& in)
{
    std::array<float, N> out{};
    for (size_t i = 0; i < N; ++i)
        out[i] = static_cast<float>(in[i]);
    return out;
}
// The vector form converts by constructing from the iterator range, so the output has the same
// length as the input.
std::vector<float> ToFloats(const std::vector<double>& in)
{
    return std::vector<float>(in.begin(), in.end());
}

// Drops the oldest entries until at most `limit` remain; a limit of 0 empties the list.
template <typename T> void Bounded(std::deque<T>& list, size_t limit)
{
    while (list.size() > limit)
        list.pop_front();
}

} // namespace

class ArmSimulator::Impl {
public:
    // Members are initialised in declaration order, and options, suffix and type are declared
    // before state, so state can use them. For example, serial "Zerak4-000001" names the state
    // "Zerak4 simulated arm Zerak4-000001".
    explicit Impl(Options opts)
        : options(std::move(opts))
        , suffix(MakeSuffix(options.serial))
        , type(MakeRobotType(options.serial))
        , state(options.dof_e, options.dof, options.version,
              type + " simulated arm " + WithoutSpaces(options.serial), options.initial_positions,
              options.plan_duration_ms)
    {
    }

    // Stops the threads and deletes the DDS entities before the listeners, buffers and type
    // supports are destroyed.
    ~Impl() { Stop(); }

    // For example, "Zerak4-000001" becomes "Zerak4_000001", which is the topic suffix.
    static std::string MakeSuffix(const std::string& serial)
    {
        std::string s = WithoutSpaces(serial);
        std::replace(s.begin(), s.end(), '-', '_');
        return s;
    }

    // The prefix runs up to the first '-' or '_'. With neither present, find_first_of yields npos
    // and substr keeps the whole string. The match is exact: "Zerak4s_0007" gives "Zerak4s", while
    // "zerak4-1" or "Foo-1" give "Unknown".
    static std::string MakeRobotType(const std::string& serial)
    {
        const std::string s = WithoutSpaces(serial);
        const std::string prefix = s.substr(0, s.find_first_of("-_"));
        for (const char* name : kRobotTypes) {
            if (prefix == name)
                return name;
        }
        return kRobotTypes[0];
    }

    void Start();
    void Stop();

    // ---- DDS set-up helpers ----
    dds::Topic* MakeTopic(const std::string& prefix, const std::string& tail, dds::TypeSupport& type_support);
    dds::DataWriterQos WriterQos(bool reliable, int depth, bool large) const;
    dds::DataReaderQos ReaderQos(bool reliable, int depth, bool large) const;

    // ---- threads ----
    void TickLoop();
    void OperationsLoop();
    void DataLoop();
    void ServeOperation(const OperationsRequest& request, const GuidPrefix_t& from);
    void ServeDataRequest(const DataRequest& request, const GuidPrefix_t& from);
    bool Sleep(std::chrono::milliseconds duration); // false when the arm stopped meanwhile
    // Waits until `readers` holds the requester's participant prefix, the timeout passes, or a
    // stop is requested.
    void WaitForReader(const std::multiset<GuidPrefix_t>& readers, const GuidPrefix_t& from);
    // Returns the rule that applies to this request and uses up one of its counts.
    ReplyRule TakeRule(std::map<uint16_t, ReplyRule>& rules, uint16_t id);

    // ---- listeners ----
    void OnHeartbeat(dds::DataReader* reader);
    void OnMotionCommand(dds::DataReader* reader);
    void OnOperationsRequest(dds::DataReader* reader);
    void OnDataRequest(dds::DataReader* reader);
    // Adds or removes one entry per match change of a writer; used for all three writers that have
    // a listener.
    void OnMatch(std::multiset<GuidPrefix_t>& readers, const dds::PublicationMatchedStatus& status);

    const Options options;
    const std::string suffix;
    const std::string type;

    mutable std::mutex mu_;
    ArmState state;
    // Read by the ticking thread under mu_: while set, the deadline still advances but no sample
    // is taken.
    bool rt_paused = false;
    bool stream_paused = false;
    // Keyed by procedure or request id. An id without a rule is answered normally.
    std::map<uint16_t, ReplyRule> operations_rules, data_rules;
    // The totals count every sample since ClearRecords, whereas the lists beside them are bounded
    // by record_limit. The count can therefore exceed the list's size.
    uint64_t heartbeats = 0;
    std::deque<Clock::time_point> heartbeat_times;
    uint64_t motion_count = 0;
    std::deque<MotionCommand> motions;
    std::deque<OperationsRequest> requests;
    std::deque<DataRequest> data_requests;

    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    // Set by Stop and cleared by Start under queue_mu_. The loops, Sleep and the ticker all wait
    // on queue_cv_ for it.
    bool stopping = false;
    // Each queued request keeps the participant prefix of its sender, so its reply can wait for
    // that participant's reply reader.
    std::deque<std::pair<OperationsRequest, GuidPrefix_t>> operations_queue;
    std::deque<std::pair<DataRequest, GuidPrefix_t>> data_queue;

    mutable std::mutex match_mu_;
    mutable std::condition_variable match_cv_;
    // Multisets, because one participant can match a writer more than once; an unmatch removes
    // only one of its entries.
    std::multiset<GuidPrefix_t> operations_reply_readers, data_reply_readers, event_readers;

    // Atomic so that running() and EmitEvent can read it without a lock.
    std::atomic<bool> started{false};
    std::atomic<bool> stop_requested{false}; // read by waits that do not hold queue_mu_
    std::thread ticker, operations_worker, data_worker;

    // Owned by the participant and deleted with it in Stop; null while the arm is not started.
    dds::DomainParticipant* participant = nullptr;
    dds::Publisher* publisher = nullptr;
    dds::Subscriber* subscriber = nullptr;
    dds::DataWriter* rt_writer = nullptr;
    dds::DataWriter* stream_writer = nullptr;
    dds::DataWriter* event_writer = nullptr;
    dds::DataWriter* operations_reply_writer = nullptr;
    dds::DataWriter* data_reply_writer = nullptr;

    // One type support per message type, registered on the participant by MakeTopic before its
    // topic is created.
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

    // Each listener calls back into this Impl. They are wired to readers and writers only in
    // Start.
    ReaderListener heartbeat_listener{[this](dds::DataReader* r) { OnHeartbeat(r); }};
    ReaderListener motion_listener{[this](dds::DataReader* r) { OnMotionCommand(r); }};
    ReaderListener operations_listener{[this](dds::DataReader* r) { OnOperationsRequest(r); }};
    ReaderListener data_listener{[this](dds::DataReader* r) { OnDataRequest(r); }};
    MatchListener operations_match{[this](const auto& s) { OnMatch(operations_reply_readers, s); }};
    MatchListener data_match{[this](const auto& s) { OnMatch(data_reply_readers, s); }};
    MatchListener event_match{[this](const auto& s) { OnMatch(event_readers, s); }};
};

// ---- start and stop
// -------------------------------------------------------------------------------------------

dds::Topic* ArmSimulator::Impl::MakeTopic(
    const std::string& prefix, const std::string& tail, dds::TypeSupport& type_support)
{
    // Registers the type on the current participant so that create_topic can refer to it by name.
    type_support.register_type(participant);
    dds::Topic* topic = participant->create_topic(
        "rt/" + prefix + suffix + tail, type_support.get_type_name(), dds::TOPIC_QOS_DEFAULT);
    // The exception reaches Start's catch, which deletes everything created so far.
    if (topic == nullptr)
        throw std::runtime_error("armsim: failed to create topic " + prefix + suffix + tail);
    return topic;
}

// The client's readers and writers are volatile, keep-last; ours mirror them so that every pair matches.
// The operations request and reply types are about a megabyte each at their bound, so their histories
// allocate per sample instead of in advance.
namespace {

// The settings writers and readers share; only writers have a publish mode.
template <typename EndpointQos> void MirrorClientQos(EndpointQos& qos, bool reliable, int depth, bool large)
{
    // With depth 10, this gives max_samples 100, max_samples_per_instance 10, allocated_samples 10
    // and extra_samples 1. With depth 1, it gives 10, 1, 1 and 1.
    qos.durability().kind = dds::VOLATILE_DURABILITY_QOS;
    qos.reliability().kind = reliable ? dds::RELIABLE_RELIABILITY_QOS : dds::BEST_EFFORT_RELIABILITY_QOS;
    qos.history().kind = dds::KEEP_LAST_HISTORY_QOS;
    qos.history().depth = depth;
    qos.resource_limits().max_samples = 10 * depth;
    qos.resource_limits().max_samples_per_instance = depth;
    qos.resource_limits().allocated_samples = depth;
    qos.resource_limits().extra_samples = 1;
    // Large samples are allocated when they are used and then reused, instead of reserving depth
    // full-size samples in advance.
    qos.endpoint().history_memory_policy = large
        ? eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE
        : eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    // With data sharing off, samples travel through the UDP transport even between peers in the
    // same process.
    qos.data_sharing().off();
}

} // namespace

// Reliable writers publish asynchronously and best-effort writers synchronously. Needs the
// publisher, so it is only called after Start has created it.
dds::DataWriterQos ArmSimulator::Impl::WriterQos(bool reliable, int depth, bool large) const
{
    dds::DataWriterQos qos = publisher->get_default_datawriter_qos();
    MirrorClientQos(qos, reliable, depth, large);
    qos.publish_mode().kind = reliable ? dds::ASYNCHRONOUS_PUBLISH_MODE : dds::SYNCHRONOUS_PUBLISH_MODE;
    return qos;
}

// Needs the subscriber, so it is only called after Start has created it.
dds::DataReaderQos ArmSimulator::Impl::ReaderQos(bool reliable, int depth, bool large) const
{
    dds::DataReaderQos qos = subscriber->get_default_datareader_qos();
    MirrorClientQos(qos, reliable, depth, large);
    return qos;
}

void ArmSimulator::Impl::Start()
{
    // A second Start on a running arm returns here without touching anything.
    if (started)
        return;
    // The options are checked before any DDS entity exists, so these throws leave nothing to clean
    // up.
    if (options.whitelist.empty())
        throw std::invalid_argument("armsim: the interface whitelist must not be empty");
    if (options.dof < 1 || options.dof_e < 0)
        throw std::invalid_argument("armsim: invalid number of joints");

    // Simple discovery with both endpoint-discovery directions enabled. The built-in transports
    // are off, so the only transport is UDPv4 on the whitelisted interfaces.
    dds::DomainParticipantQos pqos;
    pqos.name("armsim_" + suffix);
    auto& discovery = pqos.wire_protocol().builtin.discovery_config;
    discovery.discoveryProtocol = eprosima::fastrtps::rtps::DiscoveryProtocol::SIMPLE;
    discovery.use_SIMPLE_EndpointDiscoveryProtocol = true;
    discovery.m_simpleEDP.use_PublicationWriterANDSubscriptionReader = true;
    discovery.m_simpleEDP.use_PublicationReaderANDSubscriptionWriter = true;
    pqos.transport().use_builtin_transports = false;
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList = options.whitelist;
    // Asks the UDP transport not to block a writing thread on sending.
    udp->non_blocking_send = true;
    pqos.transport().user_transports.push_back(udp);

    // The domain must be the client's for the two sides to discover each other (10 by default).
    participant = dds::DomainParticipantFactory::get_instance()->create_participant(options.domain_id, pqos);
    if (participant == nullptr)
        throw std::runtime_error("armsim: failed to create DDS participant");
    // On any failure, every entity and the participant are deleted and the exception is rethrown.
    // started stays false, so a later Start begins again from scratch.
    try {
        publisher = participant->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
        subscriber = participant->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
        if (publisher == nullptr || subscriber == nullptr)
            throw std::runtime_error("armsim: failed to create DDS publisher");

        // Writers listen only for publication-matched changes; a null listener means no callback
        // at all.
        auto writer = [this](dds::Topic* topic, const dds::DataWriterQos& qos,
                          dds::DataWriterListener* listener) {
            dds::DataWriter* w
                = publisher->create_datawriter(topic, qos, listener, dds::StatusMask::publication_matched());
            if (w == nullptr)
                throw std::runtime_error("armsim: failed to create data writer on " + topic->get_name());
            return w;
        };
        // Readers listen only for data-available notifications, which run the On... handlers on
        // the DDS listener's thread.
        auto reader = [this](dds::Topic* topic, const dds::DataReaderQos& qos,
                          dds::DataReaderListener* listener) {
            dds::DataReader* r
                = subscriber->create_datareader(topic, qos, listener, dds::StatusMask::data_available());
            if (r == nullptr)
                throw std::runtime_error("armsim: failed to create data reader on " + topic->get_name());
            return r;
        };

        // Real-time states and stream data are best effort with depth 1, so only the latest sample
        // counts. Replies and events are reliable with depth 10, and their listeners keep the
        // matched-reader sets.
        rt_writer = writer(MakeTopic(kRtStatesPrefix, "", rt_type), WriterQos(false, 1, false), nullptr);
        stream_writer
            = writer(MakeTopic(kStreamPrefix, "", stream_type), WriterQos(false, 1, false), nullptr);
        event_writer
            = writer(MakeTopic(kEventLogPrefix, "", event_type), WriterQos(true, 10, false), &event_match);
        operations_reply_writer = writer(MakeTopic(kOperationsPrefix, "_reply", operations_reply_type),
            WriterQos(true, 10, true), &operations_match);
        data_reply_writer = writer(MakeTopic(kDataServicePrefix, "_reply", data_reply_type),
            WriterQos(true, 10, false), &data_match);
        // The readers' pointers are not kept: they are deleted with the participant's contained
        // entities. Motion commands get a history of 100, so bursts between listener calls are
        // less likely to be overwritten.
        reader(MakeTopic(kHeartbeatPrefix, "", bool_type), ReaderQos(false, 10, false), &heartbeat_listener);
        reader(MakeTopic(kMotionCommandsPrefix, "", motion_type), ReaderQos(false, 100, false),
            &motion_listener);
        reader(MakeTopic(kOperationsPrefix, "_request", operations_request_type), ReaderQos(true, 10, true),
            &operations_listener);
        reader(MakeTopic(kDataServicePrefix, "_request", data_request_type), ReaderQos(true, 10, false),
            &data_listener);
    } catch (...) {
        participant->delete_contained_entities();
        dds::DomainParticipantFactory::get_instance()->delete_participant(participant);
        participant = nullptr;
        throw;
    }

    {
        // A previous Stop left stopping true. It must be cleared before the threads start, or they
        // would exit at once.
        std::lock_guard<std::mutex> lock(queue_mu_);
        stopping = false;
    }
    stop_requested = false;
    // Set before the threads start, so running() is already true while they begin.
    started = true;
    // One ticker and one worker per request topic. A slow reply on one service does not hold back
    // the other service or the states.
    ticker = std::thread([this] { TickLoop(); });
    operations_worker = std::thread([this] { OperationsLoop(); });
    data_worker = std::thread([this] { DataLoop(); });
}

void ArmSimulator::Impl::Stop()
{
    // Stop on an arm that is not started does nothing, which makes repeated calls and the
    // destructor's call harmless.
    if (!started)
        return;
    {
        // Queued requests are discarded, so they never get a reply; the listeners stop queueing
        // once they see stopping.
        std::lock_guard<std::mutex> lock(queue_mu_);
        stopping = true;
        operations_queue.clear();
        data_queue.clear();
    }
    // Read by WaitForReader under match_mu_, which does not take queue_mu_.
    stop_requested = true;
    {
        std::lock_guard<std::mutex> lock(match_mu_);
    } // a waiter has either seen the flag or is waiting now
    // Wakes the loops, Sleep and the ticker on queue_cv_, and any WaitForReader or WaitForClient
    // on match_cv_.
    queue_cv_.notify_all();
    match_cv_.notify_all();
    // The threads are joined before the entities are deleted, because they write through the
    // writers.
    ticker.join();
    operations_worker.join();
    data_worker.join();
    // Readers go first (with them the listener callbacks), then writers, endpoints' topics and the
    // participant.
    participant->delete_contained_entities();
    // Deleting the participant's contained entities before the participant removes the readers
    // first, and with them the listener callbacks.
    dds::DomainParticipantFactory::get_instance()->delete_participant(participant);
    participant = nullptr;
    publisher = nullptr;
    subscriber = nullptr;
    rt_writer = stream_writer = event_writer = operations_reply_writer = data_reply_writer = nullptr;
    {
        // The matched sets are cleared so that after a restart WaitForClient and WaitForReader do
        // not count earlier matches.
        std::lock_guard<std::mutex> lock(match_mu_);
        operations_reply_readers.clear();
        data_reply_readers.clear();
        event_readers.clear();
    }
    // Cleared last, so running() stays true until everything is torn down.
    started = false;
}

// wait_for with a predicate returns the predicate's value, so this yields false when stopping
// became true. For example, with a 500 ms delay and a Stop after 100 ms, it returns false early
// and the caller sends no reply.
bool ArmSimulator::Impl::Sleep(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(queue_mu_);
    return !queue_cv_.wait_for(lock, duration, [this] { return stopping; });
}

// ---- periodic states
// ------------------------------------------------------------------------------------------

void ArmSimulator::Impl::TickLoop()
{
    // Periods of 0 or less are raised to 1 ms.
    const auto rt_period = std::chrono::milliseconds(std::max(1, options.rt_states_period_ms));
    const auto stream_period = std::chrono::milliseconds(std::max(1, options.stream_period_ms));
    // The motion advances at least every 20 ms whatever the publishing periods, so slow publishing still
    // shows a smooth motion.
    const auto tick = std::min({rt_period, stream_period, std::chrono::milliseconds(20)});
    // All deadlines start at now, so the first pass both steps the arm and publishes both samples.
    auto next_rt = Clock::now();
    auto next_stream = next_rt;
    auto next_tick = next_rt;
    // The messages are reused across passes; only the fields set below are ever written.
    oka_msgs::msg::RealtimeStates rt_msg;
    varnik_uma_msgs::msg::AllBasicStreamData stream_msg;
    while (true) {
        const auto now = Clock::now();
        std::optional<RealtimeSample> rt;
        std::optional<StreamSample> stream;
        {
            // The arm is stepped and sampled under mu_; the writes below happen after the lock is
            // released.
            std::lock_guard<std::mutex> lock(mu_);
            state.Step(now);
            // After a stall the deadline resyncs instead of bursting. For example, with a 20 ms
            // period, next_rt 20 and now 120: next_rt becomes 40, which is behind, so it moves to
            // 140 and only one sample is sent.
            if (now >= next_rt) {
                next_rt += rt_period;
                if (next_rt < now)
                    next_rt = now + rt_period;
                if (!rt_paused)
                    rt = state.realtime_sample();
            }
            if (now >= next_stream) {
                next_stream += stream_period;
                if (next_stream < now)
                    next_stream = now + stream_period;
                if (!stream_paused)
                    stream = state.stream_sample(now);
            }
        }
        // Only these fields of the real-time message change; the rest keep their default values.
        if (rt) {
            rt_msg.system_status().program_running(rt->program_running);
            rt_msg.system_status().timeliness_failed(rt->timeliness_failed);
            rt_msg.system_status().ctrl_mode(rt->ctrl_mode);
            rt_msg.gripper_states().width(rt->gripper_width);
            rt_msg.gripper_states().force(rt->gripper_force);
            rt_msg.gripper_states().is_moving(rt->gripper_moving);
            rt_writer->write(&rt_msg);
        }
        // The position is copied to both link and motor, and velocity likewise. The derivative,
        // external and interaction torques are zero vectors of the same length as the position
        // (dof_e + dof).
        if (stream) {
            auto& status = stream_msg.system_status();
            status.system_state(stream->system_state);
            status.safety_state(stream->safety_state);
            status.safety_inputs(stream->safety_inputs);
            status.digital_inputs(stream->digital_inputs);
            auto& joint = stream_msg.joint();
            const std::vector<float> position = ToFloats(stream->position);
            const std::vector<float> velocity = ToFloats(stream->velocity);
            const std::vector<float> torque = ToFloats(stream->torque);
            joint.link_position(position);
            joint.motor_position(position);
            joint.link_velocity(velocity);
            joint.motor_velocity(velocity);
            joint.torque(torque);
            joint.torque_dot(std::vector<float>(position.size(), 0.0f));
            joint.torque_ext(std::vector<float>(position.size(), 0.0f));
            joint.torque_interact(std::vector<float>(position.size(), 0.0f));
            joint.torque_des(torque);
            joint.temperature(ToFloats(stream->temperature));
            auto& cart = stream_msg.cartesian();
            cart.tcp_pose(ToFloats(stream->tcp_pose));
            cart.flange_pose(ToFloats(stream->flange_pose));
            cart.tcp_velocity(ToFloats(stream->tcp_velocity));
            // Server time comes from the wall clock, split into whole seconds and the remaining
            // nanoseconds. For example, 1.25 s gives sec 1 and nanosec 250000000.
            const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
            stream_msg.server_time().sec(static_cast<int32_t>(secs.count()));
            stream_msg.server_time().nanosec(static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count()));
            stream_writer->write(&stream_msg);
        }
        // Same resync rule as the publishing deadlines: a late tick moves the next one to now +
        // tick.
        next_tick += tick;
        if (next_tick < Clock::now())
            next_tick = Clock::now() + tick;
        std::unique_lock<std::mutex> lock(queue_mu_);
        // Waiting on queue_cv_ instead of sleeping lets Stop wake the ticker at once. The
        // predicate is true only when stopping.
        if (queue_cv_.wait_until(lock, next_tick, [this] { return stopping; }))
            return;
    }
}

// ---- requests
// -------------------------------------------------------------------------------------------------

ReplyRule ArmSimulator::Impl::TakeRule(std::map<uint16_t, ReplyRule>& rules, uint16_t id)
{
    // Taken under mu_ when the request is served, not when it arrives. A rule set while requests
    // are queued therefore applies to them.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = rules.find(id);
    if (it == rules.end())
        return ReplyRule{};
    ReplyRule rule = it->second;
    // For example, with count 2 the first call leaves 1 and returns the rule, the second erases it
    // and returns it, and the third gets the default rule. A count of 0 or less is never
    // decremented, so the rule stays until replaced or cleared.
    if (it->second.count > 0 && --it->second.count == 0)
        rules.erase(it);
    return rule;
}

void ArmSimulator::Impl::WaitForReader(const std::multiset<GuidPrefix_t>& readers, const GuidPrefix_t& from)
{
    // A sender whose prefix is unknown cannot be waited for, so the reply is written at once.
    if (from == GuidPrefix_t::unknown())
        return;
    std::unique_lock<std::mutex> lock(match_mu_);
    // After the timeout the reply is written anyway and may be lost if the reader has still not
    // matched. A stop ends the wait early.
    match_cv_.wait_for(lock, kReplyMatchWait, [&] { return readers.count(from) > 0 || stop_requested; });
}

void ArmSimulator::Impl::OperationsLoop()
{
    while (true) {
        std::pair<OperationsRequest, GuidPrefix_t> item;
        {
            std::unique_lock<std::mutex> lock(queue_mu_);
            // Requests are served strictly one at a time, so a delayed reply holds back every
            // later request of this service.
            queue_cv_.wait(lock, [this] { return stopping || !operations_queue.empty(); });
            if (stopping)
                return;
            // The request is moved out of the queue, since the queue entry is dropped right after.
            item = std::move(operations_queue.front());
            operations_queue.pop_front();
        }
        ServeOperation(item.first, item.second);
    }
}

void ArmSimulator::Impl::DataLoop()
{
    while (true) {
        std::pair<DataRequest, GuidPrefix_t> item;
        {
            std::unique_lock<std::mutex> lock(queue_mu_);
            queue_cv_.wait(lock, [this] { return stopping || !data_queue.empty(); });
            if (stopping)
                return;
            // A copy here; DataRequest holds only an id and a time.
            item = data_queue.front();
            data_queue.pop_front();
        }
        ServeDataRequest(item.first, item.second);
    }
}

void ArmSimulator::Impl::ServeOperation(const OperationsRequest& request, const GuidPrefix_t& from)
{
    const ReplyRule rule = TakeRule(operations_rules, request.procedure_id);
    // A dropped request gets no reply and is not carried out; it stays in the records.
    if (rule.drop)
        return;
    // The delay can be interrupted: a Stop during it ends the call without a reply.
    if (rule.delay.count() > 0 && !Sleep(rule.delay))
        return;
    OperationsReply reply;
    // A refused request leaves the arm state untouched, and the reply comes from a default
    // OperationsReply.
    if (!rule.refuse) {
        std::lock_guard<std::mutex> lock(mu_);
        reply = state.HandleOperation(request, Clock::now());
    }
    // Allocated on the heap because the reply type is about a megabyte at its bound.
    auto msg = std::make_unique<oka_msgs::msg::RPCReply>();
    // A rule's reply_id replaces the request's procedure id in the reply.
    msg->procedure_id(rule.reply_id.value_or(request.procedure_id));
    msg->success(reply.success);
    msg->int_container(std::move(reply.ints));
    msg->float_container(std::move(reply.floats));
    msg->string_container(std::move(reply.strings));
    msg->file_container() = reply.file;
    auto& tool = msg->tool_params();
    tool.name(reply.tool.name);
    tool.mass(static_cast<float>(reply.tool.mass));
    tool.CoM(ToFloats(reply.tool.CoM));
    tool.inertia(ToFloats(reply.tool.inertia));
    tool.tcp_location(ToFloats(reply.tool.tcp_location));
    // The write happens after the wait and outside every lock.
    WaitForReader(operations_reply_readers, from);
    operations_reply_writer->write(msg.get());
}

void ArmSimulator::Impl::ServeDataRequest(const DataRequest& request, const GuidPrefix_t& from)
{
    const ReplyRule rule = TakeRule(data_rules, request.request_id);
    if (rule.drop)
        return;
    if (rule.delay.count() > 0 && !Sleep(rule.delay))
        return;
    DataReply reply;
    if (!rule.refuse) {
        std::lock_guard<std::mutex> lock(mu_);
        reply = state.HandleDataRequest(request.request_id, Clock::now());
    }
    varnik_uma_msgs::msg::RPCReply msg;
    // The rule's 32-bit id is narrowed to 16 bits, so 65537 becomes 1.
    msg.request_id(static_cast<uint16_t>(rule.reply_id.value_or(request.request_id)));
    msg.success(reply.success);
    msg.string_container(std::move(reply.strings));
    msg.float_container(std::move(reply.floats));
    WaitForReader(data_reply_readers, from);
    data_reply_writer->write(&msg);
}

// ---- listeners
// ------------------------------------------------------------------------------------------------

void ArmSimulator::Impl::OnHeartbeat(dds::DataReader* reader)
{
    std_msgs::msg::Bool msg;
    dds::SampleInfo info;
    // Takes every sample that is waiting. Samples without valid data, such as state changes of an
    // instance, are skipped.
    while (reader->take_next_sample(&msg, &info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data)
            continue;
        // Locks once per sample, so readers of the records see each heartbeat as it is counted.
        std::lock_guard<std::mutex> lock(mu_);
        ++heartbeats;
        heartbeat_times.push_back(Clock::now());
        Bounded(heartbeat_times, options.record_limit);
    }
}

void ArmSimulator::Impl::OnMotionCommand(dds::DataReader* reader)
{
    oka_msgs::msg::MotionCommands msg;
    dds::SampleInfo info;
    while (reader->take_next_sample(&msg, &info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data)
            continue;
        MotionCommand command;
        command.sequence_num = msg.sequence_num();
        const auto& j = msg.joint_commands();
        // The brace initialisers follow the field order of MotionCommand::Joint and ::Cartesian;
        // reordering those fields changes what lands where.
        command.joint = {j.torque(), j.position(), j.velocity(), j.acceleration(), j.max_vel(), j.max_acc(),
            j.disable_gravity_comp(), j.disable_soft_limit()};
        const auto& c = msg.cartesian_commands();
        command.cartesian = {c.pose(), c.wrench(), c.velocity(), c.acceleration(), c.max_linear_vel(),
            c.max_angular_vel(), c.max_linear_acc(), c.max_angular_acc()};
        command.received = Clock::now();
        std::lock_guard<std::mutex> lock(mu_);
        // The arm acts on the command first, then it is counted and recorded, all under one lock.
        state.OnMotionCommand(command);
        ++motion_count;
        motions.push_back(std::move(command));
        Bounded(motions, options.record_limit);
    }
}

void ArmSimulator::Impl::OnOperationsRequest(dds::DataReader* reader)
{
    dds::SampleInfo info;
    // Reuses the heap buffer, since the request type is about a megabyte at its bound.
    while (reader->take_next_sample(request_buffer.get(), &info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data)
            continue;
        const auto& m = *request_buffer;
        OperationsRequest request;
        request.procedure_id = m.procedure_id();
        request.int_args = m.int_args();
        request.float_args = m.float_args();
        request.string_args = m.string_args();
        // The bounded strings are turned into std::string copies.
        request.long_string_arg = m.long_string_arg().to_string();
        request.file_arg = m.file_arg().to_string();
        const auto& t = m.tool_params();
        request.tool_params.name = t.name();
        request.tool_params.mass = t.mass();
        // The tool vectors are copied element by element into ToolData's fixed arrays.
        std::copy(t.CoM().begin(), t.CoM().end(), request.tool_params.CoM.begin());
        std::copy(t.inertia().begin(), t.inertia().end(), request.tool_params.inertia.begin());
        std::copy(t.tcp_location().begin(), t.tcp_location().end(), request.tool_params.tcp_location.begin());
        request.received = Clock::now();
        {
            // The record and the queue use separate locks, one after the other, so no code holds
            // two locks at once.
            std::lock_guard<std::mutex> lock(mu_);
            requests.push_back(request);
            Bounded(requests, options.record_limit);
        }
        {
            std::lock_guard<std::mutex> lock(queue_mu_);
            // After Stop, requests are still recorded but no longer queued, so they get no reply.
            if (!stopping)
                operations_queue.emplace_back(std::move(request), PrefixOf(info.publication_handle));
        }
        // notify_all wakes the ticker and both loops; each rechecks its own predicate and goes
        // back to waiting if nothing concerns it.
        queue_cv_.notify_all();
    }
}

void ArmSimulator::Impl::OnDataRequest(dds::DataReader* reader)
{
    varnik_uma_msgs::msg::RPCRequest msg;
    dds::SampleInfo info;
    while (reader->take_next_sample(&msg, &info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data)
            continue;
        // Only the id and the arrival time are kept from a data-service request.
        DataRequest request{msg.request_id(), Clock::now()};
        {
            std::lock_guard<std::mutex> lock(mu_);
            data_requests.push_back(request);
            Bounded(data_requests, options.record_limit);
        }
        {
            std::lock_guard<std::mutex> lock(queue_mu_);
            if (!stopping)
                data_queue.emplace_back(request, PrefixOf(info.publication_handle));
        }
        queue_cv_.notify_all();
    }
}

void ArmSimulator::Impl::OnMatch(
    std::multiset<GuidPrefix_t>& readers, const dds::PublicationMatchedStatus& status)
{
    {
        std::lock_guard<std::mutex> lock(match_mu_);
        // The prefix of the subscription that matched or unmatched last. A change of 0 leaves the
        // set as it is.
        const GuidPrefix_t prefix = PrefixOf(status.last_subscription_handle);
        if (status.current_count_change > 0) {
            readers.insert(prefix);
        } else if (status.current_count_change < 0) {
            auto it = readers.find(prefix);
            if (it != readers.end())
                readers.erase(it);
        }
    }
    // Notified after the lock is released, so WaitForReader and WaitForClient recheck their sets.
    match_cv_.notify_all();
}

// ---- facade
// ---------------------------------------------------------------------------------------------------

ArmSimulator::ArmSimulator(Options options)
    : impl_(std::make_unique<Impl>(std::move(options)))
{
}
// The default destructor destroys Impl, whose own destructor calls Stop.
ArmSimulator::~ArmSimulator() = default;

void ArmSimulator::Start() { impl_->Start(); }
void ArmSimulator::Stop() { impl_->Stop(); }
// Reads the atomic flag without any lock.
bool ArmSimulator::running() const { return impl_->started; }
const ArmSimulator::Options& ArmSimulator::options() const { return impl_->options; }
// suffix and type are fixed at construction, so no lock is needed to read them.
std::string ArmSimulator::topic_suffix() const { return impl_->suffix; }
std::string ArmSimulator::robot_type() const { return impl_->type; }

// Runs one statement under mu_. A return inside it builds the result, a copy for these getters,
// before the lock is released. The do-while lets the macro be used as a single statement.
#define VARNIK_SIM_LOCKED(expr)                                                                              \
    do {                                                                                                     \
        std::lock_guard<std::mutex> lock(impl_->mu_);                                                        \
        expr;                                                                                                \
    } while (false)

std::string ArmSimulator::urdf() const { VARNIK_SIM_LOCKED(return impl_->state.urdf()); }
void ArmSimulator::SetRealtimeStatesPaused(bool paused) { VARNIK_SIM_LOCKED(impl_->rt_paused = paused); }
void ArmSimulator::SetStreamDataPaused(bool paused) { VARNIK_SIM_LOCKED(impl_->stream_paused = paused); }
void ArmSimulator::SetEstopPressed(bool pressed) { VARNIK_SIM_LOCKED(impl_->state.SetEstopPressed(pressed)); }
void ArmSimulator::SetFault(bool active, bool clearable)
{
    VARNIK_SIM_LOCKED(impl_->state.SetFault(active, clearable));
}
void ArmSimulator::SetSafetyBoardState(int16_t state)
{
    VARNIK_SIM_LOCKED(impl_->state.SetSafetyBoardState(state));
}
void ArmSimulator::SetSystemState(uint16_t state) { VARNIK_SIM_LOCKED(impl_->state.SetSystemState(state)); }
void ArmSimulator::SetTimelinessFailed(bool failed)
{
    VARNIK_SIM_LOCKED(impl_->state.SetTimelinessFailed(failed));
}
void ArmSimulator::SetProgramRunning(bool running)
{
    VARNIK_SIM_LOCKED(impl_->state.SetProgramRunning(running));
}
void ArmSimulator::SetReplyRule(uint16_t procedure_id, ReplyRule rule)
{
    // Replaces any earlier rule for the id, including what is left of its count.
    VARNIK_SIM_LOCKED(impl_->operations_rules[procedure_id] = rule);
}
void ArmSimulator::SetDataReplyRule(uint16_t request_id, ReplyRule rule)
{
    VARNIK_SIM_LOCKED(impl_->data_rules[request_id] = rule);
}
void ArmSimulator::ClearReplyRules()
{
    // Removes the rules of both services, so every id is answered normally again.
    VARNIK_SIM_LOCKED(impl_->operations_rules.clear(); impl_->data_rules.clear());
}
void ArmSimulator::SetVersion(const std::string& version)
{
    VARNIK_SIM_LOCKED(impl_->state.SetVersion(version));
}
void ArmSimulator::SetJointPositions(const std::vector<double>& positions)
{
    VARNIK_SIM_LOCKED(impl_->state.SetJointPositions(positions));
}
void ArmSimulator::SetGlobalVariables(const std::map<std::string, std::string>& variables)
{
    VARNIK_SIM_LOCKED(impl_->state.SetGlobalVariables(variables));
}
void ArmSimulator::SetPlans(const std::vector<std::string>& plans)
{
    VARNIK_SIM_LOCKED(impl_->state.SetPlans(plans));
}
void ArmSimulator::SetPrimitiveStates(std::optional<std::vector<std::string>> lines)
{
    VARNIK_SIM_LOCKED(impl_->state.SetPrimitiveStates(std::move(lines)));
}
void ArmSimulator::SetPlanInfo(std::optional<std::array<std::string, 8>> texts)
{
    VARNIK_SIM_LOCKED(impl_->state.SetPlanInfo(std::move(texts)));
}
void ArmSimulator::SetManipulability(std::optional<std::vector<float>> values)
{
    VARNIK_SIM_LOCKED(impl_->state.SetManipulability(std::move(values)));
}
void ArmSimulator::SetTool(const ToolData& tool) { VARNIK_SIM_LOCKED(impl_->state.SetTool(tool)); }
void ArmSimulator::SetDigitalInputs(const std::array<bool, 18>& inputs)
{
    VARNIK_SIM_LOCKED(impl_->state.SetDigitalInputs(inputs));
}
void ArmSimulator::SetEnablingButton(bool pressed)
{
    VARNIK_SIM_LOCKED(impl_->state.SetEnablingButton(pressed));
}
void ArmSimulator::SetGripperWidth(double width) { VARNIK_SIM_LOCKED(impl_->state.SetGripperWidth(width)); }

// Each getter reads the state under mu_, so it sees no half-finished tick.
uint16_t ArmSimulator::mode() const { VARNIK_SIM_LOCKED(return impl_->state.mode()); }
std::vector<double> ArmSimulator::joint_positions() const { VARNIK_SIM_LOCKED(return impl_->state.q()); }
std::vector<double> ArmSimulator::joint_velocities() const { VARNIK_SIM_LOCKED(return impl_->state.dq()); }
std::array<double, 7> ArmSimulator::tcp_pose() const { VARNIK_SIM_LOCKED(return impl_->state.tcp_pose()); }
std::array<double, 7> ArmSimulator::flange_pose() const
{
    VARNIK_SIM_LOCKED(return impl_->state.flange_pose());
}
std::map<std::string, std::string> ArmSimulator::global_variables() const
{
    VARNIK_SIM_LOCKED(return impl_->state.global_variables());
}
std::array<int, 18> ArmSimulator::digital_outputs() const
{
    VARNIK_SIM_LOCKED(return impl_->state.digital_outputs());
}
std::map<std::string, bool> ArmSimulator::devices() const
{
    VARNIK_SIM_LOCKED(return impl_->state.devices());
}
double ArmSimulator::gripper_width() const { VARNIK_SIM_LOCKED(return impl_->state.gripper_width()); }
bool ArmSimulator::program_running() const { VARNIK_SIM_LOCKED(return impl_->state.program_running()); }

// Total since the last ClearRecords; it is not limited by record_limit.
uint64_t ArmSimulator::heartbeat_count() const { VARNIK_SIM_LOCKED(return impl_->heartbeats); }
std::vector<Clock::time_point> ArmSimulator::heartbeat_times() const
{
    VARNIK_SIM_LOCKED(
        return std::vector<Clock::time_point>(impl_->heartbeat_times.begin(), impl_->heartbeat_times.end()));
}
uint64_t ArmSimulator::motion_command_count() const { VARNIK_SIM_LOCKED(return impl_->motion_count); }
std::vector<MotionCommand> ArmSimulator::motion_commands() const
{
    VARNIK_SIM_LOCKED(return std::vector<MotionCommand>(impl_->motions.begin(), impl_->motions.end()));
}
std::vector<OperationsRequest> ArmSimulator::requests() const
{
    VARNIK_SIM_LOCKED(return std::vector<OperationsRequest>(impl_->requests.begin(), impl_->requests.end()));
}
// Filtered under the lock into a local vector that is returned after the lock is released.
std::vector<OperationsRequest> ArmSimulator::requests(uint16_t procedure_id) const
{
    std::vector<OperationsRequest> out;
    VARNIK_SIM_LOCKED(std::copy_if(impl_->requests.begin(), impl_->requests.end(), std::back_inserter(out),
        [&](const OperationsRequest& r) { return r.procedure_id == procedure_id; }));
    return out;
}
std::vector<DataRequest> ArmSimulator::data_requests() const
{
    VARNIK_SIM_LOCKED(
        return std::vector<DataRequest>(impl_->data_requests.begin(), impl_->data_requests.end()));
}
void ArmSimulator::ClearRecords()
{
    // Resets counters and records only; reply rules, knobs and arm state stay as they are.
    VARNIK_SIM_LOCKED(impl_->heartbeats = 0; impl_->heartbeat_times.clear(); impl_->motion_count = 0;
                      impl_->motions.clear(); impl_->requests.clear(); impl_->data_requests.clear());
}

#undef VARNIK_SIM_LOCKED

bool ArmSimulator::EmitEvent(const Event& event)
{
    // Returns false before Start and after Stop, when there is no event writer.
    if (!impl_->started)
        return false;
    varnik_uma_msgs::msg::EventLog msg;
    msg.level(event.level);
    msg.id(event.id);
    msg.description(event.description);
    msg.consequences(event.consequences);
    msg.probable_causes(event.probable_causes);
    msg.recommended_actions(event.recommended_actions);
    // Returns the writer's result. Readers that match only later never get the event, because the
    // writer is volatile.
    return impl_->event_writer->write(&msg);
}

// Polls every 2 ms. The condition is always called at least once, so a zero timeout still tests it
// once.
bool ArmSimulator::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Checked before the deadline, so a condition that becomes true at the last poll still
        // counts.
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Needs at least one matched reader on each of the three writers. These may come from different
// participants. Returns true at once if they are already matched.
bool ArmSimulator::WaitForClient(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->match_mu_);
    return impl_->match_cv_.wait_for(lock, timeout, [this] {
        return !impl_->operations_reply_readers.empty() && !impl_->data_reply_readers.empty()
            && !impl_->event_readers.empty();
    });
}

} // namespace varnik::sim
