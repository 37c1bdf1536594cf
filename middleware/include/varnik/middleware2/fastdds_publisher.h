#pragma once

// Writer side of one DDS topic on one participant, over a generated type support T (e.g.
// std_msgs::msg::BoolPubSubType). Construct, call exactly one profile operation, then write through
// writer(); the instance must be destroyed before its node.

#include <stdexcept>
#include <string>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include "varnik/middleware2/qos_profiles.h"

namespace varnik::middleware2 {

template <typename T> class FastDDSPublisher {
public:
    // Registers T's type with the participant; creates no DDS entity.
    FastDDSPublisher(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& topic_name)
        : participant_(participant)
        , type_support_(new T())
    {
        type_support_.register_type(participant_);
        topic_name_ = "rt/" + topic_name;
    }

    virtual ~FastDDSPublisher()
    {
        // The library refuses to delete a publisher that still has a writer, or a topic a writer uses.
        if (writer_ != nullptr) {
            publisher_->delete_datawriter(writer_);
        }
        if (publisher_ != nullptr) {
            participant_->delete_publisher(publisher_);
        }
        if (topic_ != nullptr) {
            participant_->delete_topic(topic_);
        }
    }

    FastDDSPublisher(const FastDDSPublisher&) = delete;
    FastDDSPublisher& operator=(const FastDDSPublisher&) = delete;

    // synchronous_publish: true hands each sample to the transport on the writing thread.
    void InitializeRealtimeSocketProfile(bool synchronous_publish)
    {
        CreatePublisherAndTopic();
        eprosima::fastdds::dds::DataWriterQos qos = publisher_->get_default_datawriter_qos();
        detail::ApplyRealtimeProfile(qos);
        qos.publish_mode().kind = synchronous_publish ? eprosima::fastdds::dds::SYNCHRONOUS_PUBLISH_MODE
                                                      : eprosima::fastdds::dds::ASYNCHRONOUS_PUBLISH_MODE;
        CreateWriter(qos);
    }

    void InitializeDefaultProfile(int depth)
    {
        CreatePublisherAndTopic();
        eprosima::fastdds::dds::DataWriterQos qos = publisher_->get_default_datawriter_qos();
        detail::ApplyDefaultProfile(qos, depth);
        qos.publish_mode().kind = eprosima::fastdds::dds::ASYNCHRONOUS_PUBLISH_MODE;
        CreateWriter(qos);
    }

    // Null until a profile operation succeeded. write() on it returns the library's result unchanged.
    eprosima::fastdds::dds::DataWriter* writer() const { return writer_; }

    const std::string& topic_name() const { return topic_name_; }

private:
    // Each entity is stored before it is tested, so a failed profile leaves the earlier ones to the
    // destructor.
    void CreatePublisherAndTopic()
    {
        using namespace eprosima::fastdds::dds;
        publisher_ = participant_->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, StatusMask::all());
        if (publisher_ == nullptr) {
            throw std::runtime_error("Failed to create DDS publisher");
        }
        topic_ = participant_->create_topic(
            topic_name_, type_support_.get_type_name(), TOPIC_QOS_DEFAULT, nullptr, StatusMask::all());
        if (topic_ == nullptr) {
            throw std::runtime_error("Failed to create DDS publisher topic");
        }
    }

    void CreateWriter(const eprosima::fastdds::dds::DataWriterQos& qos)
    {
        writer_
            = publisher_->create_datawriter(topic_, qos, nullptr, eprosima::fastdds::dds::StatusMask::all());
        if (writer_ == nullptr) {
            throw std::runtime_error("Failed to create DDS data writer");
        }
    }

    std::string topic_name_;
    eprosima::fastdds::dds::DomainParticipant* participant_;
    eprosima::fastdds::dds::Publisher* publisher_ = nullptr;
    eprosima::fastdds::dds::Topic* topic_ = nullptr;
    eprosima::fastdds::dds::DataWriter* writer_ = nullptr;
    eprosima::fastdds::dds::TypeSupport type_support_;
};

} // namespace varnik::middleware2
