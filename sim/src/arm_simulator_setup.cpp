// The simulated arm's setup: its names, the participant and every endpoint (mirroring the client's QoS), and
// starting and stopping its threads.
#include <algorithm>
#include <stdexcept>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include "arm_simulator_impl.h"

namespace varnik::sim {
namespace {

// Robot type names by serial-number prefix, index = the client's robot type.
constexpr std::array<const char*, 11> kRobotTypes = {"Unknown", "Zerak4", "Zerak4s", "Zerak4R", "Zerak4sR",
    "Zerak4M", "Zerak10", "Zerak10s", "Cobaltine", "UmbrateL", "UmbrateH"};

const std::string kHeartbeatPrefix = "varnik_oka/heartbeat/";
const std::string kMotionCommandsPrefix = "varnik_oka/motion_commands/";
const std::string kRtStatesPrefix = "varnik_oka/rt_states/";
const std::string kOperationsPrefix = "varnik_oka/RPC/";
const std::string kStreamPrefix = "varnik_uma/basic_stream_data/";
const std::string kEventLogPrefix = "varnik_uma/robot_log/";
const std::string kDataServicePrefix = "varnik_uma/non_stream_rpc/";

std::string WithoutSpaces(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c != ' ')
            out += c;
    }
    return out;
}

} // namespace

// The initializers read options.serial after options has been moved in, so options must be
// declared before suffix, type and state in Impl, because members are initialized in declaration
// order. The state's info string joins the robot type and the serial without spaces.
ArmSimulator::Impl::Impl(Options opts)
    : options(std::move(opts))
    , suffix(MakeSuffix(options.serial))
    , type(MakeRobotType(options.serial))
    , state(options.dof_e, options.dof, options.version,
          type + " simulated arm " + WithoutSpaces(options.serial), options.initial_positions,
          options.plan_duration_ms)
{
}

// Stop returns at once when the simulator never started. Otherwise it joins the threads and
// deletes the participant before the members go away.
ArmSimulator::Impl::~Impl() { Stop(); }

// Spaces are removed and dashes become underscores, so "Zerak4-123 45" gives "Zerak4_12345". The
// result is the part of every topic name that tells one arm from another.
std::string ArmSimulator::Impl::MakeSuffix(const std::string& serial)
{
    std::string s = WithoutSpaces(serial);
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

// The prefix runs up to the first '-' or '_' once spaces are removed. When neither occurs,
// find_first_of gives npos and substr takes the whole string. "Zerak4s-0001" gives "Zerak4s". The
// match is exact and case-sensitive; an unknown prefix or an empty serial gives the first entry.
std::string ArmSimulator::Impl::MakeRobotType(const std::string& serial)
{
    const std::string s = WithoutSpaces(serial);
    const std::string prefix = s.substr(0, s.find_first_of("-_"));
    for (const char* name : kRobotTypes) {
        if (prefix == name)
            return name;
    }
    return kRobotTypes[0];
}

// The full name is "rt/" + prefix + suffix + tail, for example "rt/varnik_oka/RPC/Zerak4_1_reply".
// The type is registered on the participant before the topic refers to it by name. Topics that may
// already exist go through TopicOf instead.
dds::Topic* ArmSimulator::Impl::MakeTopic(
    const std::string& prefix, const std::string& tail, dds::TypeSupport& type_support)
{
    type_support.register_type(participant);
    dds::Topic* topic = participant->create_topic(
        "rt/" + prefix + suffix + tail, type_support.get_type_name(), dds::TOPIC_QOS_DEFAULT);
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
    // All endpoints are volatile and keep-last. The resource limits follow from depth: depth 10
    // gives 100 samples in all, 10 per instance, 10 allocated up front and 1 extra; depth 1 gives
    // 10, 1, 1 and 1.
    qos.durability().kind = dds::VOLATILE_DURABILITY_QOS;
    qos.reliability().kind = reliable ? dds::RELIABLE_RELIABILITY_QOS : dds::BEST_EFFORT_RELIABILITY_QOS;
    qos.history().kind = dds::KEEP_LAST_HISTORY_QOS;
    qos.history().depth = depth;
    qos.resource_limits().max_samples = 10 * depth;
    qos.resource_limits().max_samples_per_instance = depth;
    qos.resource_limits().allocated_samples = depth;
    qos.resource_limits().extra_samples = 1;
    // Large types reuse dynamically sized buffers. The others preallocate and grow only when a
    // sample needs more.
    qos.endpoint().history_memory_policy = large
        ? eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE
        : eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    // With data sharing off, samples always travel through the configured UDP transport.
    qos.data_sharing().off();
}

} // namespace

// Starts from the publisher's defaults, so publisher must already exist. Reliable writers publish
// asynchronously and best-effort writers publish synchronously.
dds::DataWriterQos ArmSimulator::Impl::WriterQos(bool reliable, int depth, bool large) const
{
    dds::DataWriterQos qos = publisher->get_default_datawriter_qos();
    MirrorClientQos(qos, reliable, depth, large);
    qos.publish_mode().kind = reliable ? dds::ASYNCHRONOUS_PUBLISH_MODE : dds::SYNCHRONOUS_PUBLISH_MODE;
    return qos;
}

// Starts from the subscriber's defaults, so subscriber must already exist. Readers get the same
// settings as writers but no publish mode.
dds::DataReaderQos ArmSimulator::Impl::ReaderQos(bool reliable, int depth, bool large) const
{
    dds::DataReaderQos qos = subscriber->get_default_datareader_qos();
    MirrorClientQos(qos, reliable, depth, large);
    return qos;
}

// A restart of the request endpoints finds their topics still there.
dds::Topic* ArmSimulator::Impl::TopicOf(
    const std::string& prefix, const std::string& tail, dds::TypeSupport& type_support)
{
    // The lookup is by the full topic name. An existing topic is reused, so a second create_topic
    // under the same name is never attempted.
    auto* existing = participant->lookup_topicdescription("rt/" + prefix + suffix + tail);
    if (existing != nullptr)
        return dynamic_cast<dds::Topic*>(existing);
    return MakeTopic(prefix, tail, type_support);
}

// Both services are reliable with depth 10. Only the operations endpoints use the large-sample
// memory mode. Writers listen for matches and readers for incoming data.
void ArmSimulator::Impl::CreateRequestEndpoints()
{
    operations_reply_writer
        = publisher->create_datawriter(TopicOf(kOperationsPrefix, "_reply", operations_reply_type),
            WriterQos(true, 10, true), &operations_match, dds::StatusMask::publication_matched());
    data_reply_writer = publisher->create_datawriter(TopicOf(kDataServicePrefix, "_reply", data_reply_type),
        WriterQos(true, 10, false), &data_match, dds::StatusMask::publication_matched());
    operations_request_reader
        = subscriber->create_datareader(TopicOf(kOperationsPrefix, "_request", operations_request_type),
            ReaderQos(true, 10, true), &operations_listener, dds::StatusMask::data_available());
    data_request_reader
        = subscriber->create_datareader(TopicOf(kDataServicePrefix, "_request", data_request_type),
            ReaderQos(true, 10, false), &data_listener, dds::StatusMask::data_available());
    // An endpoint that was created stays alive when this throws. Start's handler deletes it
    // together with the participant.
    if (operations_reply_writer == nullptr || data_reply_writer == nullptr
        || operations_request_reader == nullptr || data_request_reader == nullptr)
        throw std::runtime_error("armsim: failed to create the request and reply endpoints");
}

// Each pointer is set to null whether or not it was set, so calling this twice is harmless.
void ArmSimulator::Impl::DeleteRequestEndpoints()
{
    // Readers first: with them their listeners stop handing in requests.
    for (dds::DataReader** reader : {&operations_request_reader, &data_request_reader}) {
        if (*reader != nullptr)
            subscriber->delete_datareader(*reader);
        *reader = nullptr;
    }
    for (dds::DataWriter** writer : {&operations_reply_writer, &data_reply_writer}) {
        if (*writer != nullptr)
            publisher->delete_datawriter(*writer);
        *writer = nullptr;
    }
    // A deleted writer reports no unmatching: forget its readers here.
    std::lock_guard<std::mutex> lock(match_mu_);
    operations_reply_readers.clear();
    data_reply_readers.clear();
}

// A second Start while running does nothing. The checks run before any DDS entity exists, so a bad
// option leaves nothing to clean up. dof_e may be zero, but dof must be at least one.
void ArmSimulator::Impl::Start()
{
    if (started)
        return;
    if (options.whitelist.empty())
        throw std::invalid_argument("armsim: the interface whitelist must not be empty");
    if (options.dof < 1 || options.dof_e < 0)
        throw std::invalid_argument("armsim: invalid number of joints");

    // Discovery is simple participant discovery with simple endpoint discovery in both directions.
    dds::DomainParticipantQos pqos;
    pqos.name("armsim_" + suffix);
    auto& discovery = pqos.wire_protocol().builtin.discovery_config;
    discovery.discoveryProtocol = eprosima::fastrtps::rtps::DiscoveryProtocol::SIMPLE;
    discovery.use_SIMPLE_EndpointDiscoveryProtocol = true;
    discovery.m_simpleEDP.use_PublicationWriterANDSubscriptionReader = true;
    discovery.m_simpleEDP.use_PublicationReaderANDSubscriptionWriter = true;
    // The built-in transports are off, so the participant speaks only through this one UDPv4
    // transport. That transport is limited to the whitelisted interfaces, and its sends do not
    // block.
    pqos.transport().use_builtin_transports = false;
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList = options.whitelist;
    udp->non_blocking_send = true;
    pqos.transport().user_transports.push_back(udp);

    participant = dds::DomainParticipantFactory::get_instance()->create_participant(options.domain_id, pqos);
    if (participant == nullptr)
        throw std::runtime_error("armsim: failed to create DDS participant");
    // Any failure below deletes everything the participant holds, deletes the participant and
    // rethrows. started stays false, so Start can be called again.
    try {
        publisher = participant->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
        subscriber = participant->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
        if (publisher == nullptr || subscriber == nullptr)
            throw std::runtime_error("armsim: failed to create DDS publisher");

        // Both helpers turn a null endpoint into an exception that names the topic. Writers listen
        // for match changes and readers for available data.
        auto writer = [this](dds::Topic* topic, const dds::DataWriterQos& qos,
                          dds::DataWriterListener* listener) {
            dds::DataWriter* w
                = publisher->create_datawriter(topic, qos, listener, dds::StatusMask::publication_matched());
            if (w == nullptr)
                throw std::runtime_error("armsim: failed to create data writer on " + topic->get_name());
            return w;
        };
        auto reader = [this](dds::Topic* topic, const dds::DataReaderQos& qos,
                          dds::DataReaderListener* listener) {
            dds::DataReader* r
                = subscriber->create_datareader(topic, qos, listener, dds::StatusMask::data_available());
            if (r == nullptr)
                throw std::runtime_error("armsim: failed to create data reader on " + topic->get_name());
            return r;
        };

        // Real-time and stream states are best-effort with depth 1, so only the newest sample
        // counts. Event-log entries are reliable and their matched readers are tracked through
        // event_match.
        rt_writer = writer(MakeTopic(kRtStatesPrefix, "", rt_type), WriterQos(false, 1, false), nullptr);
        stream_writer
            = writer(MakeTopic(kStreamPrefix, "", stream_type), WriterQos(false, 1, false), nullptr);
        event_writer
            = writer(MakeTopic(kEventLogPrefix, "", event_type), WriterQos(true, 10, false), &event_match);
        // The reader handles are not kept. delete_contained_entities in Stop removes them with the
        // rest.
        reader(MakeTopic(kHeartbeatPrefix, "", bool_type), ReaderQos(false, 10, false), &heartbeat_listener);
        reader(MakeTopic(kMotionCommandsPrefix, "", motion_type), ReaderQos(false, 100, false),
            &motion_listener);
        CreateRequestEndpoints();
    } catch (...) {
        participant->delete_contained_entities();
        dds::DomainParticipantFactory::get_instance()->delete_participant(participant);
        participant = nullptr;
        throw;
    }

    {
        // The flags are cleared before the threads exist, so after a Stop a restart does not see
        // stopping still set and exit at once.
        std::lock_guard<std::mutex> lock(queue_mu_);
        stopping = false;
    }
    stop_requested = false;
    started = true;
    // The threads start last, after every endpoint they use exists.
    ticker = std::thread([this] { TickLoop(); });
    operations_worker = std::thread([this] { OperationsLoop(); });
    data_worker = std::thread([this] { DataLoop(); });
}

void ArmSimulator::Impl::Stop()
{
    if (!started)
        return;
    {
        // Pending requests are dropped under the queue lock, so no worker picks one up after
        // stopping is set.
        std::lock_guard<std::mutex> lock(queue_mu_);
        stopping = true;
        operations_queue.clear();
        data_queue.clear();
    }
    stop_requested = true;
    {
        std::lock_guard<std::mutex> lock(match_mu_);
    } // a waiter has either seen the flag or is waiting now
    queue_cv_.notify_all();
    match_cv_.notify_all();
    // All three threads are joined before any entity is deleted, so no thread writes through an
    // endpoint that is being deleted.
    ticker.join();
    operations_worker.join();
    data_worker.join();
    // Readers go first (with them the listener callbacks), then writers, endpoints' topics and the
    // participant.
    participant->delete_contained_entities();
    dds::DomainParticipantFactory::get_instance()->delete_participant(participant);
    // Every handle is nulled so that a later Start creates fresh ones instead of reusing deleted
    // entities.
    participant = nullptr;
    publisher = nullptr;
    subscriber = nullptr;
    rt_writer = stream_writer = event_writer = nullptr;
    {
        // The reply endpoints are reset while holding rpc_endpoints_mu_.
        std::lock_guard<std::mutex> lock(rpc_endpoints_mu_);
        operations_reply_writer = data_reply_writer = nullptr;
        operations_request_reader = data_request_reader = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(match_mu_);
        operations_reply_readers.clear();
        data_reply_readers.clear();
        event_readers.clear();
    }
    // started is cleared last, after all teardown.
    started = false;
}

// ---- facade: lifecycle
// ----------------------------------------------------------------------------------------

ArmSimulator::ArmSimulator(Options options)
    : impl_(std::make_unique<Impl>(std::move(options)))
{
}
// Destroying impl_ runs Impl's destructor, which calls Stop.
ArmSimulator::~ArmSimulator() = default;

// The facade forwards both calls unchanged. Start may throw std::invalid_argument or
// std::runtime_error.
void ArmSimulator::Start() { impl_->Start(); }
void ArmSimulator::Stop() { impl_->Stop(); }

} // namespace varnik::sim
