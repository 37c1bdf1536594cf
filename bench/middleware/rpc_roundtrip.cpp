// Round-trip time of FastDDSRpcClient against an echoing replier in another process, next to a bare
// DataWriter/DataReader ping-pong of the same message types in the same run. Prints median and p99 of
// both and their ratio; exits non-zero when the client's median exceeds 1.3 times the bare median.
//
//   middleware_rpc_roundtrip [round_trips]      (the echo process is this program with --echo <topic>)

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fastdds/dds/core/condition/StatusCondition.hpp>
#include <fastdds/dds/core/condition/WaitSet.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include "oka_msgs/msg/RPCReplyPubSubTypes.h"
#include "oka_msgs/msg/RPCRequestPubSubTypes.h"
#include "varnik/middleware2/fastdds_publisher.h"
#include "varnik/middleware2/fastdds_rpc_client.h"
#include "varnik/middleware2/fastdds_subscriber.h"
#include "varnik/middleware2/nodes.h"
#include "varnik/middleware2/qos_profiles.h"

namespace {

using namespace eprosima::fastdds::dds;
using oka_msgs::msg::RPCReply;
using oka_msgs::msg::RPCReplyPubSubType;
using oka_msgs::msg::RPCRequest;
using oka_msgs::msg::RPCRequestPubSubType;
using varnik::middleware2::DefaultNode;
using varnik::middleware2::FastDDSPublisher;
using varnik::middleware2::FastDDSSubscriber;
using Clock = std::chrono::steady_clock;

// The parent and the echo process both join domain 10 and only through loopback, so they find each
// other on this machine alone.
const std::vector<std::string> kLoopback{"127.0.0.1"};
constexpr uint32_t kDomain = 10;
constexpr double kLimit = 1.3;

// Answers every request on "<topic>_request" with a reply carrying its id on "<topic>_reply".
class Echo {
public:
    // The reply publisher is created and set up before the request subscriber exists, so no
    // request can reach Answer without a writer to reply with.
    Echo(DomainParticipant* participant, const std::string& topic)
        : reply_publisher_(
            std::make_shared<FastDDSPublisher<RPCReplyPubSubType>>(participant, topic + "_reply"))
        , request_(std::make_unique<RPCRequest>())
        , reply_(std::make_unique<RPCReply>())
    {
        reply_publisher_->InitializeDefaultProfile(10);
        // Answer reads the procedure id from request_, the buffer handed to the subscriber
        // together with the callback.
        request_subscriber_ = std::make_shared<FastDDSSubscriber<RPCRequestPubSubType>>(
            participant, topic + "_request", [this] { Answer(); }, request_.get(), 1);
        request_subscriber_->InitializeDefaultProfile(10);
    }
    // The subscriber is released in the destructor body, before any member is destroyed, so no
    // callback runs against a destroyed publisher or buffer.
    ~Echo() { request_subscriber_.reset(); }

private:
    // The one reply object is reused: each request's procedure id is copied in and success is set
    // before writing.
    void Answer()
    {
        reply_->procedure_id(request_->procedure_id());
        reply_->success(true);
        reply_publisher_->writer()->write(reply_.get());
    }

    std::shared_ptr<FastDDSPublisher<RPCReplyPubSubType>> reply_publisher_;
    std::unique_ptr<RPCRequest> request_;
    std::unique_ptr<RPCReply> reply_;
    std::shared_ptr<FastDDSSubscriber<RPCRequestPubSubType>> request_subscriber_;
};

// Serves two echoes, one for the client's topics and one for the bare pair, until its standard
// input ends; the inner scope ends both before the node.
int RunEcho(const std::string& base)
{
    DefaultNode node("bench_echo", 0, kDomain, kLoopback);
    {
        Echo rpc(node.participant(), base + "/rpc");
        Echo bare(node.participant(), base + "/bare");
        char byte = 0;
        // read returns 0 at end of file and -1 on error; either ends the loop and so the process.
        while (read(STDIN_FILENO, &byte, 1) > 0) { } // the parent closes the pipe when it is done
    }
    return 0;
}

// The bare side: a writer and a reader with the client's profile, the reply taken on the calling thread
// after a wait set wakes it.
class BarePingPong {
public:
    // Both endpoints use the default profile of depth 10 and the writer publishes asynchronously;
    // a missing endpoint throws, and the participant must outlive this object.
    BarePingPong(DomainParticipant* participant, const std::string& topic)
        : participant_(participant)
        , reply_(std::make_unique<RPCReply>())
    {
        request_type_.register_type(participant_);
        reply_type_.register_type(participant_);
        publisher_ = participant_->create_publisher(PUBLISHER_QOS_DEFAULT);
        subscriber_ = participant_->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
        request_topic_ = participant_->create_topic(
            "rt/" + topic + "_request", request_type_.get_type_name(), TOPIC_QOS_DEFAULT);
        reply_topic_ = participant_->create_topic(
            "rt/" + topic + "_reply", reply_type_.get_type_name(), TOPIC_QOS_DEFAULT);
        DataWriterQos writer_qos = publisher_->get_default_datawriter_qos();
        varnik::middleware2::detail::ApplyDefaultProfile(writer_qos, 10);
        writer_qos.publish_mode().kind = ASYNCHRONOUS_PUBLISH_MODE;
        writer_ = publisher_->create_datawriter(request_topic_, writer_qos);
        DataReaderQos reader_qos = subscriber_->get_default_datareader_qos();
        varnik::middleware2::detail::ApplyDefaultProfile(reader_qos, 10);
        reader_ = subscriber_->create_datareader(reply_topic_, reader_qos);
        if (writer_ == nullptr || reader_ == nullptr) {
            throw std::runtime_error("bare endpoints not created");
        }
        // Only data-available triggers the condition, so the wait set sleeps until a reply
        // arrives.
        reader_->get_statuscondition().set_enabled_statuses(StatusMask::data_available());
        wait_set_.attach_condition(reader_->get_statuscondition());
    }

    ~BarePingPong()
    {
        // The condition is the reader's own, so it leaves the wait set before the reader is
        // deleted.
        wait_set_.detach_condition(reader_->get_statuscondition());
        subscriber_->delete_datareader(reader_);
        publisher_->delete_datawriter(writer_);
        participant_->delete_subscriber(subscriber_);
        participant_->delete_publisher(publisher_);
        participant_->delete_topic(reply_topic_);
        participant_->delete_topic(request_topic_);
    }

    // True only when the first valid reply carries the request's procedure id. Since every call
    // uses a new id, a late reply to an earlier call makes this call return false at once.
    bool RoundTrip(RPCRequest& request, std::chrono::milliseconds timeout)
    {
        if (!writer_->write(&request)) {
            return false;
        }
        const auto deadline = Clock::now() + timeout;
        SampleInfo info;
        while (Clock::now() < deadline) {
            if (reader_->take_next_sample(reply_.get(), &info) == ReturnCode_t::RETCODE_OK) {
                if (info.valid_data) {
                    return reply_->procedure_id() == request.procedure_id();
                }
                continue;
            }
            ConditionSeq triggered;
            // Waits at most 100 ms, so the deadline is checked again when nothing arrives.
            wait_set_.wait(triggered, eprosima::fastrtps::Duration_t(0, 100000000));
        }
        return false;
    }

private:
    DomainParticipant* participant_;
    TypeSupport request_type_{new RPCRequestPubSubType()};
    TypeSupport reply_type_{new RPCReplyPubSubType()};
    Publisher* publisher_ = nullptr;
    Subscriber* subscriber_ = nullptr;
    Topic* request_topic_ = nullptr;
    Topic* reply_topic_ = nullptr;
    DataWriter* writer_ = nullptr;
    DataReader* reader_ = nullptr;
    WaitSet wait_set_;
    std::unique_ptr<RPCReply> reply_;
};

struct Summary {
    double median_us;
    double p99_us;
};

// Sorts its own copy and picks index floor(q * (n - 1)): for 2000 samples the median is element
// 999 and p99 is element 1979. The vector must not be empty; RunBench always gives it at least
// 100.
Summary Summarise(std::vector<double> samples_us)
{
    std::sort(samples_us.begin(), samples_us.end());
    const auto at = [&](double q) {
        return samples_us[static_cast<size_t>(q * static_cast<double>(samples_us.size() - 1))];
    };
    return {at(0.5), at(0.99)};
}

// Starts this same program through /proc/self/exe with "--echo <base>", with the read end of a new
// pipe as its standard input. The write end goes back to the caller, and the child runs until the
// caller closes it.
pid_t SpawnEcho(const std::string& base, int& pipe_write_end)
{
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    // The child must not hold the write end itself, or its standard input would never reach end of
    // file and it would never exit.
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string self = "/proc/self/exe";
    std::string flag = "--echo";
    std::string topic = base;
    char* args[] = {self.data(), flag.data(), topic.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Only the child reads the pipe, so the parent keeps just the write end.
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        throw std::runtime_error("cannot start the echo process");
    }
    pipe_write_end = fds[1];
    return pid;
}

int RunBench(int round_trips)
{
    // The process id in the topic base keeps two runs at once on domain 10 from answering each
    // other's requests.
    const std::string base = "mw_bench/" + std::to_string(getpid());
    int echo_stdin = -1;
    const pid_t echo = SpawnEcho(base, echo_stdin);
    int status = 0;
    {
        DefaultNode node("bench_client", 0, kDomain, kLoopback);
        varnik::middleware2::FastDDSRpcClient<RPCRequestPubSubType, RPCReplyPubSubType> client(
            node.participant(), base + "/rpc");
        BarePingPong bare(node.participant(), base + "/bare");
        auto request = std::make_unique<RPCRequest>();
        auto reply = std::make_unique<RPCReply>();

        // Warm up until both paths answer (the echo process needs discovery first).
        const auto ready_by = Clock::now() + std::chrono::seconds(20);
        bool rpc_ready = false;
        bool bare_ready = false;
        uint16_t id = 0;
        int warm = 0;
        // Each round uses two fresh ids: the odd one for the client and the even one for the bare
        // pair (1 and 2, then 3 and 4). The loop ends when both answered in the last round and 200
        // rounds had both answer, or after 20 s.
        while (Clock::now() < ready_by && (!rpc_ready || !bare_ready || warm < 200)) {
            request->procedure_id(++id);
            // The reply counts only when it echoes this round's id, so a stale reply from an
            // earlier round does not make the client look ready.
            rpc_ready = client.SendRequestAndGetReply(*request, *reply, 0.2) && reply->procedure_id() == id;
            request->procedure_id(++id);
            bare_ready = bare.RoundTrip(*request, std::chrono::milliseconds(200));
            warm += (rpc_ready && bare_ready) ? 1 : 0;
        }
        // Readiness is taken from the last round only, so a path that answered earlier but failed
        // at the deadline still stops the run with status 2.
        if (!rpc_ready || !bare_ready) {
            std::fprintf(stderr, "echo process not reached\n");
            status = 2;
        } else {
            // Alternate blocks of both kinds so drift in the machine's load hits both alike.
            std::vector<double> rpc_us;
            std::vector<double> bare_us;
            constexpr int kBlock = 100;
            int failures = 0;
            // Rounded up to whole blocks of 100: 250 requested gives blocks at 0, 100 and 200, so
            // 300 round trips of each kind.
            for (int done = 0; done < round_trips; done += kBlock) {
                for (int i = 0; i < kBlock; ++i) {
                    request->procedure_id(++id);
                    const auto start = Clock::now();
                    const bool ok
                        = client.SendRequestAndGetReply(*request, *reply, 2.0) && reply->procedure_id() == id;
                    // The time is recorded whether or not the call succeeded; failures are counted
                    // separately.
                    rpc_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                    failures += ok ? 0 : 1;
                }
                for (int i = 0; i < kBlock; ++i) {
                    request->procedure_id(++id);
                    const auto start = Clock::now();
                    const bool ok = bare.RoundTrip(*request, std::chrono::milliseconds(2000));
                    bare_us.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                    failures += ok ? 0 : 1;
                }
            }
            const Summary rpc = Summarise(rpc_us);
            const Summary raw = Summarise(bare_us);
            const double ratio = rpc.median_us / raw.median_us;
            std::printf("round trips per kind: %zu, failed: %d\n", rpc_us.size(), failures);
            std::printf("FastDDSRpcClient   median %8.1f us   p99 %8.1f us\n", rpc.median_us, rpc.p99_us);
            std::printf("bare ping-pong     median %8.1f us   p99 %8.1f us\n", raw.median_us, raw.p99_us);
            std::printf("median ratio %.3f (limit %.1f): %s\n", ratio, kLimit,
                ratio <= kLimit ? "within" : "EXCEEDED");
            // 0 only when the median ratio is within 1.3 and no round trip failed; 1 otherwise.
            status = (ratio <= kLimit && failures == 0) ? 0 : 1;
        }
    }
    // Closing the write end gives the echo process end of file on its standard input, so it leaves
    // its loop and exits; waitpid then reaps it.
    close(echo_stdin);
    int echo_status = 0;
    waitpid(echo, &echo_status, 0);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // The benchmark pins its own DDS environment, like the tests.
    for (const char* name : {"FASTRTPS_DEFAULT_PROFILES_FILE", "FASTDDS_ENVIRONMENT_FILE",
             "ROS_DISCOVERY_SERVER", "ROS_SUPER_CLIENT", "FASTDDS_STATISTICS"}) {
        unsetenv(name);
    }
    // This keeps Fast DDS from loading a default XML profile file from the working directory, so
    // only the profiles set in code apply.
    setenv("SKIP_DEFAULT_XML_FILE", "1", 1);
    try {
        // With exactly "--echo <base>" the program is the child started by SpawnEcho.
        if (argc == 3 && std::string(argv[1]) == "--echo") {
            return RunEcho(argv[2]);
        }
        // At least 100 round trips are run; text atoi cannot read gives 0 and so 100, and no
        // argument gives 2000.
        const int round_trips = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
        return RunBench(round_trips);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
