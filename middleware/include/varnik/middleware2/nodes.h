#pragma once

// The two DDS participants every robot connection runs on. Each node builds its participant QoS itself
// (never the factory's default, so no loaded XML profile can change it) and owns the participant for its
// whole life. Every entity created on a node must be deleted before the node.

#include <cstdint>
#include <string>
#include <vector>

namespace eprosima::fastdds::dds {
class DomainParticipant;
}

namespace varnik::middleware2 {

// Participant for request/reply and event-log traffic: optional shared memory, then UDPv4.
class DefaultNode {
public:
    // shm_segment_size 0 means no shared-memory transport. An empty interface_whitelist means no
    // restriction. Throws std::runtime_error "Failed to create DDS participant".
    DefaultNode(const std::string& name, uint32_t shm_segment_size, uint32_t domain_id,
        const std::vector<std::string>& interface_whitelist);
    virtual ~DefaultNode();

    DefaultNode(const DefaultNode&) = delete;
    DefaultNode& operator=(const DefaultNode&) = delete;

    eprosima::fastdds::dds::DomainParticipant* participant() const { return participant_; }

private:
    eprosima::fastdds::dds::DomainParticipant* participant_;
};

// Participant for the periodic real-time topics: UDPv4 only, with sends that never block.
class RealtimeUdpNode {
public:
    // Throws std::runtime_error "Failed to create DDS participant".
    RealtimeUdpNode(
        const std::string& name, uint32_t domain_id, const std::vector<std::string>& interface_whitelist);
    virtual ~RealtimeUdpNode();

    RealtimeUdpNode(const RealtimeUdpNode&) = delete;
    RealtimeUdpNode& operator=(const RealtimeUdpNode&) = delete;

    eprosima::fastdds::dds::DomainParticipant* participant() const { return participant_; }

private:
    eprosima::fastdds::dds::DomainParticipant* participant_;
};

} // namespace varnik::middleware2
