// One remote procedure round trip through OperationsRPC against the simulated arm controller in another
// process, next to the bare Fast DDS equivalent in the same run: a DataWriter and a DataReader with the
// same profiles writing the same request and taking the reply. Prints median, p99 and their ratio; exits
// non-zero when the client's median exceeds 1.3 times the bare one.
//
//   client_rpc_roundtrip [round_trips]

#include <fastdds/dds/core/condition/WaitSet.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include <memory>

#include "bench_support.h"
#include "oka_msgs/msg/RPCReplyPubSubTypes.h"
#include "oka_msgs/msg/RPCRequestPubSubTypes.h"
#include "varnik/middleware2/nodes.h"
#include "varnik/middleware2/qos_profiles.h"
#include "varnik/oka_impl/oka_client.h"
#include "varnik/oka_impl/remote_ids.h"

namespace {

using namespace eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

// Report passes when our median divided by the bare median is at most this: 130 us against 100 us
// gives 1.3 and passes, while 131 us gives 1.31 and fails.
constexpr double kLimit = 1.3;
// Read-only: the arm answers with its version text.
constexpr uint16_t kServerVersion = varnik::oka_impl::procedure::kServerVersion;

// The remote call written directly against Fast DDS, on the topics of another arm of the same controller.
class BareRemoteCall {
public:
    // Builds a publisher, a subscriber, the request and reply topics, and a writer and a reader
    // with the default profile of depth 10. It throws when either endpoint could not be created,
    // and the participant must outlive this object.
    BareRemoteCall(DomainParticipant* participant, const std::string& suffix)
        : participant_(participant)
        , request_(std::make_unique<oka_msgs::msg::RPCRequest>())
        , reply_(std::make_unique<oka_msgs::msg::RPCReply>())
    {
        request_type_.register_type(participant_);
        reply_type_.register_type(participant_);
        publisher_ = participant_->create_publisher(PUBLISHER_QOS_DEFAULT);
        subscriber_ = participant_->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
        const std::string topic = "rt/varnik_oka/RPC/" + suffix;
        request_topic_ = participant_->create_topic(
            topic + "_request", request_type_.get_type_name(), TOPIC_QOS_DEFAULT);
        reply_topic_
            = participant_->create_topic(topic + "_reply", reply_type_.get_type_name(), TOPIC_QOS_DEFAULT);
        DataWriterQos writer_qos = publisher_->get_default_datawriter_qos();
        varnik::middleware2::detail::ApplyDefaultProfile(writer_qos, 10);
        // In asynchronous mode, write queues the sample for Fast DDS's own sending thread instead
        // of sending it on the calling thread.
        writer_qos.publish_mode().kind = ASYNCHRONOUS_PUBLISH_MODE;
        writer_ = publisher_->create_datawriter(request_topic_, writer_qos);
        DataReaderQos reader_qos = subscriber_->get_default_datareader_qos();
        varnik::middleware2::detail::ApplyDefaultProfile(reader_qos, 10);
        reader_ = subscriber_->create_datareader(reply_topic_, reader_qos);
        if (writer_ == nullptr || reader_ == nullptr) {
            throw std::runtime_error("bare endpoints not created");
        }
        // Only data-available triggers the reader's condition, so the wait set wakes when a reply
        // arrives and not on matching or other status changes.
        reader_->get_statuscondition().set_enabled_statuses(StatusMask::data_available());
        wait_set_.attach_condition(reader_->get_statuscondition());
        // Every request of this object carries the same procedure and default values otherwise, so
        // one request object is written again and again.
        request_->procedure_id(kServerVersion);
    }

    ~BareRemoteCall()
    {
        // The condition belongs to the reader, so it leaves the wait set before the reader is
        // deleted.
        wait_set_.detach_condition(reader_->get_statuscondition());
        subscriber_->delete_datareader(reader_);
        publisher_->delete_datawriter(writer_);
        participant_->delete_subscriber(subscriber_);
        participant_->delete_publisher(publisher_);
        participant_->delete_topic(reply_topic_);
        participant_->delete_topic(request_topic_);
    }

    // Writes the request, then takes samples until the deadline. It returns true only when the
    // first valid reply reports success for the same procedure, and false when the write fails,
    // the reply says otherwise or none comes in time.
    bool RoundTrip(std::chrono::milliseconds timeout)
    {
        if (!writer_->write(request_.get())) {
            return false;
        }
        const auto deadline = Clock::now() + timeout;
        SampleInfo info;
        while (Clock::now() < deadline) {
            if (reader_->take_next_sample(reply_.get(), &info) == ReturnCode_t::RETCODE_OK) {
                if (info.valid_data) {
                    return reply_->success() && reply_->procedure_id() == kServerVersion;
                }
                // A sample without valid data carries no reply, so the loop takes the next one
                // without waiting.
                continue;
            }
            ConditionSeq triggered;
            // Waits at most 100 ms (0 s and 100000000 ns), so the deadline is checked again even
            // when nothing arrives; a 2000 ms timeout allows about 20 such waits.
            wait_set_.wait(triggered, eprosima::fastrtps::Duration_t(0, 100000000));
        }
        return false;
    }

private:
    DomainParticipant* participant_;
    TypeSupport request_type_{new oka_msgs::msg::RPCRequestPubSubType()};
    TypeSupport reply_type_{new oka_msgs::msg::RPCReplyPubSubType()};
    Publisher* publisher_ = nullptr;
    Subscriber* subscriber_ = nullptr;
    Topic* request_topic_ = nullptr;
    Topic* reply_topic_ = nullptr;
    DataWriter* writer_ = nullptr;
    DataReader* reader_ = nullptr;
    WaitSet wait_set_;
    std::unique_ptr<oka_msgs::msg::RPCRequest> request_;
    std::unique_ptr<oka_msgs::msg::RPCReply> reply_;
};

// The arm controller serves two serial numbers, so the client and the bare calls use separate
// topics of the same process and never take each other's replies.
int Run(int round_trips)
{
    using varnik::bench::MicrosecondsSince;
    const std::string client_serial = varnik::bench::BenchSerial("rpc", 0);
    const std::string bare_serial = varnik::bench::BenchSerial("rpc", 1);
    varnik::bench::ArmsimProcess arm({client_serial, bare_serial});

    varnik::oka_impl::OKAClient client(varnik::bench::kLoopback, false);
    client.Init(client_serial, false);
    varnik::middleware2::DefaultNode bare_node("bench_bare_rpc", 0, 10, varnik::bench::kLoopback);
    BareRemoteCall bare(bare_node.participant(), varnik::oka_impl::TopicSuffix(bare_serial));

    // True when GeneralCall reports an OK state; all of its other arguments are empty.
    const auto call
        = [&] { return _IsQelOk(client.operations_rpc.GeneralCall(kServerVersion, "", {}, {}, {}, "")); };

    // Warm up until both paths answer, then a while longer.
    int warm = 0;
    const auto ready_by = Clock::now() + std::chrono::seconds(30);
    // A round counts only when both paths answered. When the client call fails the bare one is not
    // tried, because && stops there, and 200 counted rounds must come within 30 s.
    while (Clock::now() < ready_by && warm < 200) {
        const bool both = call() && bare.RoundTrip(std::chrono::milliseconds(500));
        warm += both ? 1 : 0;
    }
    // Exit status 2 means the run could not be measured, as for exceptions in main; 1 is kept for
    // an exceeded limit or failed calls.
    if (warm < 200) {
        std::fprintf(stderr, "the simulated controller did not answer\n");
        return 2;
    }

    // Alternate blocks of both kinds so that drift in the machine's load hits both alike.
    std::vector<double> ours;
    std::vector<double> raw;
    int failures = 0;
    constexpr int kBlock = 50;
    // The count is rounded up to whole blocks of 50: asking for 120 runs blocks at 0, 50 and 100,
    // so 150 calls of each kind.
    for (int done = 0; done < round_trips; done += kBlock) {
        for (int i = 0; i < kBlock; ++i) {
            const auto start = Clock::now();
            failures += call() ? 0 : 1;
            ours.push_back(MicrosecondsSince(start));
        }
        for (int i = 0; i < kBlock; ++i) {
            const auto start = Clock::now();
            // A failed call still adds its elapsed time, up to the 2000 ms timeout, to the
            // samples.
            failures += bare.RoundTrip(std::chrono::milliseconds(2000)) ? 0 : 1;
            raw.push_back(MicrosecondsSince(start));
        }
    }
    std::printf(
        "remote call round trip (procedure %u, simulated controller in another process), failed: %d\n",
        kServerVersion, failures);
    const bool within = varnik::bench::Report(
        "OperationsRPC::GeneralCall", ours, "bare DataWriter/DataReader", raw, kLimit);
    return within && failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    varnik::bench::PinDdsEnvironment();
    try {
        // The count is never below 100, and text that atoi cannot read gives 0 and so 100; without
        // an argument 2000 are run.
        return Run(argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
