#pragma once

// One blocking remote call over a pair of plain DDS topics: write a request on "<topic>_request", wait for
// the next reply on "<topic>_reply". Replies carry no call identifier, so the first reply that arrives
// while a call waits completes it, whatever request it answers; callers check the reply's content.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fastdds/dds/domain/DomainParticipant.hpp>

#include "varnik/middleware2/fastdds_publisher.h"
#include "varnik/middleware2/fastdds_subscriber.h"
#include "varnik/middleware2/pause.h"

namespace varnik::middleware2 {

template <typename RequestT, typename ReplyT> class FastDDSRpcClient {
public:
    using Request = typename RequestT::type;
    using Reply = typename ReplyT::type;

    // Creates the request writer and the reply reader (default profile, depth 10), pausing after each.
    // Throws the publisher's and subscriber's std::runtime_error.
    FastDDSRpcClient(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& topic_name)
    {
        request_publisher
            = std::make_shared<FastDDSPublisher<RequestT>>(participant, topic_name + "_request");
        request_publisher->InitializeDefaultProfile(10);
        PauseAfterCreation();
        reply_subscriber = std::make_shared<FastDDSSubscriber<ReplyT>>(
            participant, topic_name + "_reply", [this] { OnServerReply(); }, &reply_buffer, 1);
        reply_subscriber->InitializeDefaultProfile(10);
        PauseAfterCreation();
    }

    // The owner must not destroy a client while a call on it is in progress. Members are destroyed in
    // reverse declaration order: the reply subscriber first, so the listener has stopped before the
    // buffer, promise and locks its callback uses go.
    virtual ~FastDDSRpcClient() = default;

    FastDDSRpcClient(const FastDDSRpcClient&) = delete;
    FastDDSRpcClient& operator=(const FastDDSRpcClient&) = delete;

    // True when a reply arrived in time and has been copied into `reply`; false when the writer refused
    // the request or the time-out passed. `reply` is never touched after the call has returned. The
    // deadline is on the steady clock; a time-out of +infinity waits without one; NaN and values below
    // 2^-52 throw std::invalid_argument.
    bool SendRequestAndGetReply(Request& request, Reply& reply, double timeout_sec)
    {
        std::lock_guard<std::mutex> call_lock(request_mutex);
        if (!(timeout_sec >= std::numeric_limits<double>::epsilon())) {
            throw std::invalid_argument("timeout_sec must be greater than 0");
        }

        std::future<bool> reply_future;
        {
            // Replacing the promise under reply_mutex keeps a late reply from completing a promise that
            // is being replaced: it completes either the new call's promise or none.
            std::lock_guard<std::mutex> lock(reply_mutex);
            reply_promise = std::promise<bool>();
            reply_future = reply_promise.get_future();
            reply_slot = &reply;
            waiting_for_reply.store(true);
        }

        if (!request_publisher->writer()->write(&request)) {
            StopWaiting();
            return false;
        }

        if (std::isinf(timeout_sec)) {
            reply_future.wait();
            return true;
        }
        const auto deadline = std::chrono::steady_clock::now() + ToWaitTime(timeout_sec);
        if (reply_future.wait_until(deadline) == std::future_status::ready) {
            return true;
        }
        // A reply may have completed the call between the time-out and here; it then counts.
        return !StopWaiting();
    }

    // The reply listener's callback, on a DDS thread, right after a valid reply was taken into
    // reply_buffer. The reply is copied out here, under reply_mutex, so the caller receives one whole
    // reply even if another one arrives and overwrites the buffer meanwhile.
    void OnServerReply()
    {
        if (!waiting_for_reply.load()) {
            return;
        }
        std::lock_guard<std::mutex> lock(reply_mutex);
        if (!waiting_for_reply.load()) {
            return;
        }
        *reply_slot = reply_buffer;
        reply_slot = nullptr;
        waiting_for_reply.store(false);
        try {
            reply_promise.set_value(true);
        } catch (const std::future_error&) {
            // Already completed or without shared state: nothing waits for it.
        }
    }

private:
    // Returns whether the call was still waiting (no reply has completed it).
    bool StopWaiting()
    {
        std::lock_guard<std::mutex> lock(reply_mutex);
        const bool was_waiting = waiting_for_reply.load();
        waiting_for_reply.store(false);
        reply_slot = nullptr;
        return was_waiting;
    }

    // Whole milliseconds, truncated; saturates at 2^32 - 1 ms (about 49 days) instead of overflowing.
    static std::chrono::milliseconds ToWaitTime(double timeout_sec)
    {
        constexpr double kMaxMs = static_cast<double>(std::numeric_limits<uint32_t>::max());
        const double ms = std::min(timeout_sec * 1000.0, kMaxMs);
        return std::chrono::milliseconds(static_cast<uint32_t>(ms));
    }

    // Everything the reply callback uses is declared before the subscriber, so it outlives the listener.
    Reply reply_buffer{};
    std::promise<bool> reply_promise;
    std::atomic<bool> waiting_for_reply{false};
    std::mutex request_mutex; // held for the whole of one call; taken before reply_mutex
    std::mutex reply_mutex; // guards reply_promise and reply_slot against the reply callback
    Reply* reply_slot = nullptr;
    std::shared_ptr<FastDDSPublisher<RequestT>> request_publisher;
    std::shared_ptr<FastDDSSubscriber<ReplyT>> reply_subscriber;
};

} // namespace varnik::middleware2
