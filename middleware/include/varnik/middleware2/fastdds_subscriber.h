#pragma once

// Reader side of one DDS topic on one participant, over a generated type support T. The listener takes
// each sample straight into the owner's message object and runs the owner's callback for every
// filtering_factor-th valid sample, on a DDS thread. Until the subscriber is destroyed the listener may
// write that message and run the callback at any moment, so owners release the subscriber before the
// message object and anything else their callback touches.
//
// An owner that must read its message object from another thread can hand in a receive mutex: the listener
// then holds it while it takes a sample and runs the callback, so the owner, holding it, sees no sample
// half taken and no callback half run. The callback runs with that mutex held and must not lock it.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fastdds/dds/core/status/SubscriptionMatchedStatus.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>
#include <spdlog/spdlog.h>

#include "varnik/middleware2/qos_profiles.h"

namespace varnik::middleware2 {

template <typename T> class FastDDSSubscriber;

template <typename T> class FastDDSListener : public eprosima::fastdds::dds::DataReaderListener {
public:
    using Message = typename T::type;

    FastDDSListener() = default;
    ~FastDDSListener() override = default;

    FastDDSListener(const FastDDSListener&) = delete;
    FastDDSListener& operator=(const FastDDSListener&) = delete;

    // Notifications of one reader never overlap, so the counter and the owner's message need no lock.
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override
    {
        std::unique_lock<std::mutex> receive_lock;
        if (receive_mutex_ != nullptr) {
            receive_lock = std::unique_lock<std::mutex>(*receive_mutex_);
        }
        if (reader->take_next_sample(message_, &sample_info_)
            != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
            return;
        }
        if (!sample_info_.valid_data || !callback_) {
            return;
        }
        ++sample_count_;
        if (sample_count_ % filtering_factor_ != 0) {
            return;
        }
        // An exception must not unwind into the library's thread.
        try {
            callback_();
        } catch (const std::exception& e) {
            spdlog::error("Subscription callback on topic {} threw: {}", topic_name_, e.what());
        } catch (...) {
            spdlog::error("Subscription callback on topic {} threw an unknown exception", topic_name_);
        }
    }

    void on_subscription_matched(eprosima::fastdds::dds::DataReader* /*reader*/,
        const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) override
    {
        if (info.current_count_change == 1) {
            matched_.store(true);
        } else if (info.current_count_change == -1) {
            matched_.store(false);
        }
    }

    // Whether a matching writer was last reported present.
    bool matched() const { return matched_.load(); }

    // What the library told of the sample last taken into the owner's message (its writer, the request it
    // answers). Read it only from the callback, or under the receive mutex.
    const eprosima::fastdds::dds::SampleInfo& sample_info() const { return sample_info_; }

private:
    friend class FastDDSSubscriber<T>;

    // Called once by the subscriber, before the reader exists.
    void Configure(std::function<void()> callback, Message* message, uint32_t filtering_factor,
        const std::string& topic_name, std::mutex* receive_mutex)
    {
        callback_ = std::move(callback);
        receive_mutex_ = receive_mutex;
        message_ = message;
        filtering_factor_ = filtering_factor;
        topic_name_ = topic_name;
    }

    Message* message_ = nullptr;
    std::mutex* receive_mutex_ = nullptr; // the owner's, or none
    eprosima::fastdds::dds::SampleInfo sample_info_;
    std::function<void()> callback_;
    uint32_t filtering_factor_ = 1;
    uint64_t sample_count_ = 0;
    std::atomic<bool> matched_{false};
    std::string topic_name_; // for the error line only
};

template <typename T> class FastDDSSubscriber {
public:
    using Message = typename T::type;

    // Throws std::invalid_argument for a null message and std::out_of_range for a zero filtering factor,
    // before registering anything. Creates no DDS entity. The receive mutex, when given, must outlive the
    // subscriber.
    FastDDSSubscriber(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& name,
        std::function<void()> callback, Message* message, uint32_t filtering_factor,
        std::mutex* receive_mutex = nullptr)
        : participant_(participant)
        , type_support_(new T())
    {
        if (message == nullptr) {
            throw std::invalid_argument("Input param <message> is nullptr");
        }
        if (filtering_factor == 0) {
            throw std::out_of_range("Input param <filtering_factor> must be positive");
        }
        type_support_.register_type(participant_);
        topic_name_ = "rt/" + name;
        listener_.Configure(std::move(callback), message, filtering_factor, topic_name_, receive_mutex);
    }

    virtual ~FastDDSSubscriber()
    {
        // The reader goes first: once it is deleted no notification can reach the listener.
        if (reader_ != nullptr) {
            subscriber_->delete_datareader(reader_);
        }
        if (subscriber_ != nullptr) {
            participant_->delete_subscriber(subscriber_);
        }
        if (topic_ != nullptr) {
            participant_->delete_topic(topic_);
        }
    }

    FastDDSSubscriber(const FastDDSSubscriber&) = delete;
    FastDDSSubscriber& operator=(const FastDDSSubscriber&) = delete;

    // Samples may reach the callback before these return.
    void InitializeRealtimeSocketProfile()
    {
        CreateSubscriberAndTopic();
        eprosima::fastdds::dds::DataReaderQos qos = subscriber_->get_default_datareader_qos();
        detail::ApplyRealtimeProfile(qos);
        CreateReader(qos);
    }

    void InitializeDefaultProfile(int depth)
    {
        CreateSubscriberAndTopic();
        eprosima::fastdds::dds::DataReaderQos qos = subscriber_->get_default_datareader_qos();
        detail::ApplyDefaultProfile(qos, depth);
        CreateReader(qos);
    }

    const std::string& topic_name() const { return topic_name_; }
    // Null until a profile operation succeeded.
    eprosima::fastdds::dds::DataReader* reader() const { return reader_; }
    const FastDDSListener<T>& listener() const { return listener_; }
    FastDDSListener<T>& listener() { return listener_; }

private:
    // Each entity is stored before it is tested, so a failed profile leaves the earlier ones to the
    // destructor.
    void CreateSubscriberAndTopic()
    {
        using namespace eprosima::fastdds::dds;
        subscriber_ = participant_->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, StatusMask::all());
        if (subscriber_ == nullptr) {
            throw std::runtime_error("Failed to create DDS subscriber");
        }
        topic_ = participant_->create_topic(
            topic_name_, type_support_.get_type_name(), TOPIC_QOS_DEFAULT, nullptr, StatusMask::all());
        if (topic_ == nullptr) {
            throw std::runtime_error("Failed to create DDS subscriber topic");
        }
    }

    void CreateReader(const eprosima::fastdds::dds::DataReaderQos& qos)
    {
        reader_ = subscriber_->create_datareader(
            topic_, qos, &listener_, eprosima::fastdds::dds::StatusMask::all());
        if (reader_ == nullptr) {
            throw std::runtime_error("Failed to create DDS reader");
        }
    }

    std::string topic_name_;
    eprosima::fastdds::dds::DomainParticipant* participant_;
    eprosima::fastdds::dds::Subscriber* subscriber_ = nullptr;
    eprosima::fastdds::dds::Topic* topic_ = nullptr;
    eprosima::fastdds::dds::DataReader* reader_ = nullptr;
    eprosima::fastdds::dds::TypeSupport type_support_;
    FastDDSListener<T> listener_;
};

} // namespace varnik::middleware2
