#pragma once

// One blocking remote call over a pair of plain DDS topics: write a request on "<topic>_request", wait for
// the reply on "<topic>_reply". Every client of one controller reads the same reply topic, so each sees the
// replies to the others' requests too. A controller may name the request a reply answers (the sample's
// related identity: the request writer and its sequence number); a reply naming another client's request
// writer is dropped, whatever it holds, and one naming this client's writer and a sequence number is taken
// only when that is the number of the call's own request, so a late reply to an earlier call is dropped (a
// call whose write reports no number falls back to the rule below for every reply).
// The messages themselves carry no call identifier, only a procedure or request id, so a reply that names
// no request (or this writer without a sequence number) is matched to the call by time and by that id:
// - replies that arrived before the call began answer an earlier call that timed out: they are discarded
//   before the request is written;
// - a reply that the owner's matcher does not accept as the answer to the request (another id) is dropped
//   and the call keeps waiting for its own until the time-out;
// - a late reply to an earlier call of the same procedure that arrives during the next call still passes
//   as that call's answer: nothing in such a reply tells the two apart.
// A controller that names no request leaves every reply to the id: then another client's call of the same
// procedure can still answer this one.
// A call made while no controller endpoint is matched on either topic (the controller is starting or
// restarting) first waits for the match within its own time-out, instead of writing into the void.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fastdds/dds/core/status/PublicationMatchedStatus.hpp>
#include <fastdds/dds/core/status/SubscriptionMatchedStatus.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/rtps/common/Guid.h>
#include <fastdds/rtps/common/SequenceNumber.h>
#include <fastdds/rtps/common/WriteParams.h>
#include <spdlog/spdlog.h>

#include "varnik/middleware2/fastdds_publisher.h"
#include "varnik/middleware2/fastdds_subscriber.h"
#include "varnik/middleware2/pause.h"

namespace varnik::middleware2 {

template <typename RequestT, typename ReplyT> class FastDDSRpcClient {
public:
    using Request = typename RequestT::type;
    using Reply = typename ReplyT::type;
    // Whether a reply answers the request. Runs on the reply listener's thread; must not block.
    using ReplyMatcher = std::function<bool(const Request&, const Reply&)>;

    // Creates the request writer and the reply reader (default profile, depth 10), pausing after each.
    // Without a matcher every reply answers the waiting call. Throws the publisher's and subscriber's
    // std::runtime_error.
    FastDDSRpcClient(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& topic_name,
        ReplyMatcher answers = {})
        : answers_(std::move(answers))
        , topic_name_(topic_name)
    {
        request_publisher
            = std::make_shared<FastDDSPublisher<RequestT>>(participant, topic_name + "_request");
        request_publisher->InitializeDefaultProfile(10);
        request_writer_guid_ = request_publisher->writer()->guid();
        PauseAfterCreation();
        reply_subscriber = std::make_shared<FastDDSSubscriber<ReplyT>>(
            participant, topic_name + "_reply", [this] { OnServerReply(); }, &reply_buffer, 1, &reply_mutex);
        reply_subscriber->InitializeDefaultProfile(10);
        PauseAfterCreation();
    }

    // The owner must not destroy a client while a call on it is in progress. Members are destroyed in
    // reverse declaration order: the reply subscriber first, so the listener has stopped before the
    // buffer, promise and locks its callback uses go.
    virtual ~FastDDSRpcClient() = default;

    FastDDSRpcClient(const FastDDSRpcClient&) = delete;
    FastDDSRpcClient& operator=(const FastDDSRpcClient&) = delete;

    // True when a reply answering the request arrived in time and has been copied into `reply`; false
    // when the endpoints did not match in time, the writer refused the request or the time-out passed.
    // `reply` is never touched after the call has returned. The deadline is on the steady clock and covers
    // the wait for the match too; a time-out of +infinity waits without one; NaN and values below 2^-52
    // throw std::invalid_argument.
    bool SendRequestAndGetReply(Request& request, Reply& reply, double timeout_sec)
    {
        std::lock_guard<std::mutex> call_lock(request_mutex);
        if (!(timeout_sec >= std::numeric_limits<double>::epsilon())) {
            throw std::invalid_argument("timeout_sec must be greater than 0");
        }
        const bool unbounded = std::isinf(timeout_sec);
        const auto deadline = std::chrono::steady_clock::now() + ToWaitTime(timeout_sec);

        if (!WaitForMatch(unbounded, deadline)) {
            spdlog::debug("No controller endpoints matched on {} within the time-out", topic_name_);
            return false;
        }
        DiscardWaitingReplies();

        std::future<bool> reply_future;
        {
            // The listener holds reply_mutex while it takes a reply and runs the callback, so every reply
            // taken before this point has been handled as one arriving while nobody waits, and a late reply
            // completes either this call's promise or none.
            std::lock_guard<std::mutex> lock(reply_mutex);
            reply_promise = std::promise<bool>();
            reply_future = reply_promise.get_future();
            reply_slot = &reply;
            pending_request = &request;
            own_sequence_ = SequenceNumber::unknown();
            sequence_pending_ = true;
            early_reply_held_ = false;
            waiting_for_reply.store(true);
        }

        // The request's sequence number is known only when the write returns, and the reply may be in the
        // listener before that (a controller in this process answers inside the write): OnServerReply holds
        // such a reply until AdoptSequenceNumber can tell whether it answers this request.
        eprosima::fastrtps::rtps::WriteParams write_params;
        if (!request_publisher->writer()->write(&request, write_params)) {
            {
                // A failed write does not report whether it used up a number: the count is lost.
                std::lock_guard<std::mutex> lock(reply_mutex);
                last_sequence_ = SequenceNumber::unknown();
            }
            StopWaiting();
            return false;
        }
        AdoptSequenceNumber(write_params.sample_identity().sequence_number());

        if (unbounded) {
            reply_future.wait();
            return true;
        }
        if (reply_future.wait_until(deadline) == std::future_status::ready) {
            return true;
        }
        // A reply may have completed the call between the time-out and here; it then counts.
        return !StopWaiting();
    }

    // The reply listener's callback, on a DDS thread, right after a valid reply was taken into
    // reply_buffer; the listener holds reply_mutex throughout. The reply is copied out here, so the caller
    // receives one whole reply even if another one arrives and overwrites the buffer meanwhile.
    void OnServerReply()
    {
        if (!waiting_for_reply.load()) {
            return;
        }
        const eprosima::fastdds::dds::SampleInfo& info = reply_subscriber->listener().sample_info();
        if (!AnswersThisClient(info)) {
            spdlog::debug("Dropped a reply to another client's request on {}", topic_name_);
            return;
        }
        SequenceNumber named = NamedSequenceNumber(info);
        if (named != SequenceNumber::unknown() && !sequence_pending_
            && own_sequence_ == SequenceNumber::unknown()) {
            // The write reported no number: nothing to compare with, the reply is matched as one naming none.
            named = SequenceNumber::unknown();
        }
        if (named != SequenceNumber::unknown()) {
            // While the write has not returned, only the number it is about to get can be this call's; the
            // write then confirms it.
            if (sequence_pending_ ? !MayBeNextSequence(named) : named != own_sequence_) {
                spdlog::debug("Dropped a reply to another request of this client on {}", topic_name_);
                return;
            }
        }
        if (answers_ && !answers_(*pending_request, reply_buffer)) {
            spdlog::debug("Dropped a reply that does not answer the pending request on {}", topic_name_);
            return;
        }
        if (named != SequenceNumber::unknown() && sequence_pending_) {
            HoldEarlyReply(named);
            return;
        }
        Complete(reply_buffer);
    }

    // The two endpoints as created, for reading back their QoS; the client's own calls go through them.
    const eprosima::fastdds::dds::DataWriter* request_writer() const { return request_publisher->writer(); }
    const eprosima::fastdds::dds::DataReader* reply_reader() const { return reply_subscriber->reader(); }

private:
    // How often a call looks again for the controller's endpoints while they are missing.
    static constexpr std::chrono::milliseconds kMatchPollInterval{10};

    using SequenceNumber = eprosima::fastrtps::rtps::SequenceNumber_t;

    // Returns whether the call was still waiting (no reply has completed it).
    bool StopWaiting()
    {
        std::lock_guard<std::mutex> lock(reply_mutex);
        const bool was_waiting = waiting_for_reply.load();
        waiting_for_reply.store(false);
        reply_slot = nullptr;
        pending_request = nullptr;
        sequence_pending_ = false;
        early_reply_held_ = false;
        return was_waiting;
    }

    // Hands `source` to the waiting call; reply_mutex held.
    void Complete(const Reply& source)
    {
        *reply_slot = source;
        reply_slot = nullptr;
        pending_request = nullptr;
        sequence_pending_ = false;
        early_reply_held_ = false;
        waiting_for_reply.store(false);
        try {
            reply_promise.set_value(true);
        } catch (const std::future_error&) {
            // Already completed or without shared state: nothing waits for it.
        }
    }

    // This writer numbers its requests one after another and only this client writes on it, so the pending
    // request gets the number after the previous one; reply_mutex held. Once a write has reported no number
    // the count is lost: any number may be the pending request's until a write reports one again.
    bool MayBeNextSequence(const SequenceNumber& named) const
    {
        if (last_sequence_ == SequenceNumber::unknown()) {
            return true;
        }
        SequenceNumber next = last_sequence_;
        ++next;
        return named == next;
    }

    // The write has returned with the request's sequence number: a reply held meanwhile completes the call
    // if it names that number, and from now on only a reply naming it does. A write that reports no number
    // leaves the call to the rule for replies that name none: a reply held meanwhile then completes it.
    void AdoptSequenceNumber(const SequenceNumber& written)
    {
        std::lock_guard<std::mutex> lock(reply_mutex);
        last_sequence_ = written;
        if (!waiting_for_reply.load()) {
            return; // a reply that names no request has completed the call already
        }
        own_sequence_ = written;
        sequence_pending_ = false;
        const bool held = early_reply_held_;
        early_reply_held_ = false;
        if (held && (early_sequence_ == written || written == SequenceNumber::unknown())) {
            Complete(*early_reply_);
        } else if (held) {
            spdlog::debug("Dropped a reply to a request this client did not write on {}", topic_name_);
        }
    }

    // Keeps a copy of the reply in reply_buffer that names `named`, which may be the pending request's;
    // reply_mutex held. Only the first is kept: a second naming the same number is a repeat of it. The copy's
    // buffer is made once, on the first need (a reply can be a megabyte).
    void HoldEarlyReply(const SequenceNumber& named)
    {
        if (early_reply_held_) {
            return;
        }
        if (!early_reply_) {
            early_reply_ = std::make_unique<Reply>();
        }
        *early_reply_ = reply_buffer;
        early_sequence_ = named;
        early_reply_held_ = true;
    }

    // The sequence number of this client's request that the reply names, or unknown when it names none (no
    // related identity, its own identity again, or this writer without a number).
    SequenceNumber NamedSequenceNumber(const eprosima::fastdds::dds::SampleInfo& info) const
    {
        const auto& related = info.related_sample_identity;
        if (related.writer_guid() != request_writer_guid_) {
            return SequenceNumber::unknown();
        }
        return related.sequence_number();
    }

    // False only for a reply that names a request written by another writer than this client's. A reply
    // that names no request carries an unknown related identity, or its own identity again.
    bool AnswersThisClient(const eprosima::fastdds::dds::SampleInfo& info) const
    {
        const eprosima::fastrtps::rtps::GUID_t& requester = info.related_sample_identity.writer_guid();
        return requester == request_writer_guid_ || requester == eprosima::fastrtps::rtps::GUID_t::unknown()
            || requester == info.sample_identity.writer_guid();
    }

    // Both directions have at least one controller endpoint: a request would be read and a reply received.
    bool Matched() const
    {
        eprosima::fastdds::dds::PublicationMatchedStatus readers;
        eprosima::fastdds::dds::SubscriptionMatchedStatus writers;
        request_publisher->writer()->get_publication_matched_status(readers);
        reply_subscriber->reader()->get_subscription_matched_status(writers);
        return readers.current_count > 0 && writers.current_count > 0;
    }

    bool WaitForMatch(bool unbounded, std::chrono::steady_clock::time_point deadline) const
    {
        while (!Matched()) {
            const auto now = std::chrono::steady_clock::now();
            if (!unbounded && now >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(unbounded
                    ? kMatchPollInterval
                    : std::min<std::chrono::nanoseconds>(kMatchPollInterval, deadline - now));
        }
        return true;
    }

    // Replies still unread in the reader arrived before this call's request: they answer an earlier call
    // that timed out. The buffer for them is made only when there are any (a reply can be a megabyte).
    void DiscardWaitingReplies()
    {
        auto* reader = reply_subscriber->reader();
        if (reader->get_unread_count() == 0) {
            return;
        }
        auto discarded = std::make_unique<Reply>();
        eprosima::fastdds::dds::SampleInfo info;
        int count = 0;
        while (reader->take_next_sample(discarded.get(), &info)
            == eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
            count += info.valid_data ? 1 : 0;
        }
        if (count > 0) {
            spdlog::debug("Discarded {} reply(ies) left over from an earlier call on {}", count, topic_name_);
        }
    }

    // Whole milliseconds, truncated; saturates at 2^32 - 1 ms (about 49 days) instead of overflowing.
    static std::chrono::milliseconds ToWaitTime(double timeout_sec)
    {
        constexpr double kMaxMs = static_cast<double>(std::numeric_limits<uint32_t>::max());
        const double ms = std::min(timeout_sec * 1000.0, kMaxMs);
        return std::chrono::milliseconds(static_cast<uint32_t>(ms));
    }

    const ReplyMatcher answers_;
    const std::string topic_name_; // for the debug lines
    eprosima::fastrtps::rtps::GUID_t request_writer_guid_; // set before the reply reader exists
    // Everything the reply callback uses is declared before the subscriber, so it outlives the listener.
    Reply reply_buffer{};
    std::promise<bool> reply_promise;
    std::atomic<bool> waiting_for_reply{false};
    std::mutex request_mutex; // held for the whole of one call; taken before reply_mutex
    // Held by the listener across taking a reply and the callback; guards reply_buffer, reply_promise,
    // reply_slot and pending_request. No DDS call is made while holding it.
    std::mutex reply_mutex;
    Reply* reply_slot = nullptr;
    const Request* pending_request = nullptr;
    // The sequence numbers of this client's requests: the latest one written (unknown when its write reported
    // none) and the pending call's (unknown until its write returns, while sequence_pending_ is set), and a
    // reply that named the next number while the write had not returned yet.
    SequenceNumber last_sequence_{}; // a writer's first request is number 1
    SequenceNumber own_sequence_ = SequenceNumber::unknown();
    bool sequence_pending_ = false;
    std::unique_ptr<Reply> early_reply_;
    SequenceNumber early_sequence_ = SequenceNumber::unknown();
    bool early_reply_held_ = false;
    std::shared_ptr<FastDDSPublisher<RequestT>> request_publisher;
    std::shared_ptr<FastDDSSubscriber<ReplyT>> reply_subscriber;
};

} // namespace varnik::middleware2
