/*
 * Stands in for the arm controller in client tests. It creates a UDP-only node (segment size 0) on
 * domain 10, with a reply writer and a request reader for the operations service and for the data
 * service, on topics named from the serial's suffix. Each request arrives on the reader's
 * callback. The callback records the request under `mutex_`, copies out the current scripts under
 * the same lock, and then writes up to two replies: the leading one first, then the scripted one.
 * Tests set scripts and read or clear the records from their own thread, so every field both sides
 * touch goes through `mutex_`.
 */
#pragma once

// A stand-in for the arm controller's two request/reply services whose replies a test writes itself,
// down to wrong ids and wrong container sizes. It answers on the topics of one serial number and records
// what each request carried.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oka_msgs/msg/RPCReply.h"
#include "oka_msgs/msg/RPCReplyPubSubTypes.h"
#include "oka_msgs/msg/RPCRequest.h"
#include "oka_msgs/msg/RPCRequestPubSubTypes.h"
#include "test_support.h"
#include "varnik/middleware2/fastdds_publisher.h"
#include "varnik/middleware2/fastdds_subscriber.h"
#include "varnik/middleware2/nodes.h"
#include "varnik/oka_impl/oka_client.h"
#include "varnik_uma_msgs/msg/RPCReply.h"
#include "varnik_uma_msgs/msg/RPCReplyPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCRequest.h"
#include "varnik_uma_msgs/msg/RPCRequestPubSubTypes.h"

namespace varnik::test {

// What an operations request carried, as plain values.
struct SeenRequest {
    // Zero until a request is recorded; the procedure id is copied unchanged, so a test sees
    // exactly what the client sent.
    uint16_t procedure_id = 0;
    std::vector<int32_t> int_args;
    std::vector<float> float_args;
    std::vector<std::string> string_args;
    std::string long_string_arg;
    std::string file_arg;
    std::string tool_name;
    float tool_mass = 0;
    std::vector<float> tool_values; // CoM, inertia, tcp_location in order
};

// Replies come only from scripts: with no script set, a request is recorded and left unanswered.
class ScriptedController {
public:
    // Fills the reply to one request; returning false sends no reply.
    using OperationsScript = std::function<bool(const SeenRequest&, oka_msgs::msg::RPCReply&)>;
    using DataScript = std::function<bool(uint16_t request_id, varnik_uma_msgs::msg::RPCReply&)>;

    // Both publishers are created before either subscriber. A request delivered as soon as a
    // reader matches then finds its reply writer already in place, because the callbacks
    // dereference the publisher pointers.
    ScriptedController(const std::string& serial, const std::vector<std::string>& whitelist)
        : node_("scripted_controller", 0, 10, whitelist)
        , operations_request_(std::make_unique<oka_msgs::msg::RPCRequest>())
        , operations_reply_(std::make_unique<oka_msgs::msg::RPCReply>())
        , default_reply_(std::make_unique<oka_msgs::msg::RPCReply>())
    {
        const std::string suffix = varnik::oka_impl::TopicSuffix(serial);
        // Each service uses the base name plus "_request" and "_reply", so a client built for the
        // same serial meets these endpoints.
        const std::string operations = "varnik_oka/RPC/" + suffix;
        const std::string data = "varnik_uma/non_stream_rpc/" + suffix;

        operations_reply_pub_
            = std::make_shared<varnik::middleware2::FastDDSPublisher<oka_msgs::msg::RPCReplyPubSubType>>(
                node_.participant(), operations + "_reply");
        operations_reply_pub_->InitializeDefaultProfile(10);
        data_reply_pub_ = std::make_shared<
            varnik::middleware2::FastDDSPublisher<varnik_uma_msgs::msg::RPCReplyPubSubType>>(
            node_.participant(), data + "_reply");
        data_reply_pub_->InitializeDefaultProfile(10);

        // The reader takes each sample into the heap buffer `operations_request_`, which the
        // callback then reads. The lambda captures `this`, which is why the destructor releases
        // the subscribers first.
        operations_request_sub_
            = std::make_shared<varnik::middleware2::FastDDSSubscriber<oka_msgs::msg::RPCRequestPubSubType>>(
                node_.participant(), operations + "_request", [this] { OnOperationsRequest(); },
                operations_request_.get(), 1);
        operations_request_sub_->InitializeDefaultProfile(10);
        data_request_sub_ = std::make_shared<
            varnik::middleware2::FastDDSSubscriber<varnik_uma_msgs::msg::RPCRequestPubSubType>>(
            node_.participant(), data + "_request", [this] { OnDataRequest(); }, &data_request_, 1);
        data_request_sub_->InitializeDefaultProfile(10);
    }

    // Releases the subscribers before any other member goes. A callback touches the publishers,
    // scripts, records and buffers, so none may run on a partly destroyed object. The explicit
    // resets keep this independent of member declaration order.
    ~ScriptedController()
    {
        operations_request_sub_.reset();
        data_request_sub_.reset();
    }

    // True once a client's request writers and reply readers of both services have matched ours.
    bool WaitForClient(std::chrono::milliseconds timeout) const
    {
        // Asks the library for the writer's publication-matched status. A failed query counts as
        // unmatched, and `current_count > 0` means at least one client reader is matched now.
        const auto writer_matched = [](eprosima::fastdds::dds::DataWriter* writer) {
            eprosima::fastdds::dds::PublicationMatchedStatus status;
            return writer->get_publication_matched_status(status) == ReturnCode_t::RETCODE_OK
                && status.current_count > 0;
        };
        // All four conditions must hold in the same evaluation: both request readers matched by
        // the listener's account and both reply writers matched by the library's status.
        return WaitFor(
            [&] {
                return operations_request_sub_->listener().matched()
                    && data_request_sub_->listener().matched()
                    && writer_matched(operations_reply_pub_->writer())
                    && writer_matched(data_reply_pub_->writer());
            },
            timeout);
    }

    // Replaces the script used by every request whose callback runs after this call. A callback
    // already past its copy keeps the old script, and an empty script leaves requests unanswered.
    void SetOperationsScript(OperationsScript script)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        operations_script_ = std::move(script);
    }
    void SetDataScript(DataScript script)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        data_script_ = std::move(script);
    }
    // A reply written before the scripted one, for every request from now on (e.g. one under another id,
    // as a controller answering another client would send); an empty script writes none.
    void SetLeadingOperationsScript(OperationsScript script)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        leading_operations_script_ = std::move(script);
    }
    void SetLeadingDataScript(DataScript script)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        leading_data_script_ = std::move(script);
    }

    // Returns a copy taken under the lock, so a test can inspect it while callbacks keep
    // appending.
    std::vector<SeenRequest> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<uint16_t> data_requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_requests_;
    }
    // Records only; the scripts stay as set.
    void ClearRecords()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
        data_requests_.clear();
    }

private:
    // Runs on the reader's callback after the sample is in `operations_request_`. It converts the
    // sample into a `SeenRequest` before taking the lock, so the lock covers only the record and
    // the script copies.
    void OnOperationsRequest()
    {
        const auto& in = *operations_request_;
        SeenRequest seen;
        seen.procedure_id = in.procedure_id();
        seen.int_args = in.int_args();
        seen.float_args = in.float_args();
        seen.string_args = in.string_args();
        // Built from pointer and size, so all `size()` characters are copied, including any zero
        // bytes inside the argument.
        seen.long_string_arg = std::string(in.long_string_arg().c_str(), in.long_string_arg().size());
        seen.file_arg = std::string(in.file_arg().c_str(), in.file_arg().size());
        seen.tool_name = in.tool_params().name();
        seen.tool_mass = in.tool_params().mass();
        // The three tool containers are appended in this order with no separators. Their sizes
        // come from the message types, so a test reads the flat vector with the same sizes.
        for (float v : in.tool_params().CoM())
            seen.tool_values.push_back(v);
        for (float v : in.tool_params().inertia())
            seen.tool_values.push_back(v);
        for (float v : in.tool_params().tcp_location())
            seen.tool_values.push_back(v);

        // The scripts are copied while locked and called after unlocking. A script may therefore
        // call `requests()` or a setter without deadlocking on `mutex_`, and a script replaced
        // meanwhile does not affect this request.
        OperationsScript script;
        OperationsScript leading;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(seen);
            script = operations_script_;
            leading = leading_operations_script_;
        }
        *operations_reply_ = *default_reply_;
        // The leading reply goes out first, so the client sees it before the scripted one. A false
        // return writes nothing.
        if (leading && leading(seen, *operations_reply_)) {
            operations_reply_pub_->writer()->write(operations_reply_.get());
        }
        // From a kept default: a reply record is too large for a temporary on the listener's stack.
        *operations_reply_ = *default_reply_;
        // The scripted reply starts from the default again, not from whatever the leading script
        // left.
        if (script && script(seen, *operations_reply_)) {
            operations_reply_pub_->writer()->write(operations_reply_.get());
        }
    }

    void OnDataRequest()
    {
        // Read from the receive buffer before locking; only the request id is recorded for data
        // requests.
        const uint16_t id = data_request_.request_id();
        DataScript script;
        DataScript leading;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            data_requests_.push_back(id);
            script = data_script_;
            leading = leading_data_script_;
        }
        // Data replies are fresh locals for each script, so no reset from a default is needed
        // here.
        varnik_uma_msgs::msg::RPCReply leading_reply;
        if (leading && leading(id, leading_reply)) {
            data_reply_pub_->writer()->write(&leading_reply);
        }
        varnik_uma_msgs::msg::RPCReply reply;
        if (script && script(id, reply)) {
            data_reply_pub_->writer()->write(&reply);
        }
    }

    // Declared first, so the participant is created before and destroyed after every publisher and
    // subscriber that uses it.
    varnik::middleware2::DefaultNode node_;
    mutable std::mutex mutex_;
    OperationsScript operations_script_;
    DataScript data_script_;
    OperationsScript leading_operations_script_;
    DataScript leading_data_script_;
    std::vector<SeenRequest> requests_;
    std::vector<uint16_t> data_requests_;
    // Heap-held receive buffer, filled by the operations reader before each callback.
    std::unique_ptr<oka_msgs::msg::RPCRequest> operations_request_;
    std::unique_ptr<oka_msgs::msg::RPCReply> operations_reply_;
    // Never changed after construction; it is the clean state each operations reply is reset from.
    const std::unique_ptr<const oka_msgs::msg::RPCReply> default_reply_;
    // Receive buffer for the data reader, overwritten on every sample.
    varnik_uma_msgs::msg::RPCRequest data_request_;
    std::shared_ptr<varnik::middleware2::FastDDSPublisher<oka_msgs::msg::RPCReplyPubSubType>>
        operations_reply_pub_;
    std::shared_ptr<varnik::middleware2::FastDDSPublisher<varnik_uma_msgs::msg::RPCReplyPubSubType>>
        data_reply_pub_;
    std::shared_ptr<varnik::middleware2::FastDDSSubscriber<oka_msgs::msg::RPCRequestPubSubType>>
        operations_request_sub_;
    std::shared_ptr<varnik::middleware2::FastDDSSubscriber<varnik_uma_msgs::msg::RPCRequestPubSubType>>
        data_request_sub_;
};

} // namespace varnik::test
