#include "varnik/middleware2/nodes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <spdlog/spdlog.h>

#include "varnik/middleware2/pause.h"

namespace varnik::middleware2 {
namespace {

using eprosima::fastdds::dds::DomainParticipant;
using eprosima::fastdds::dds::DomainParticipantFactory;
using eprosima::fastdds::dds::DomainParticipantQos;
using eprosima::fastdds::dds::StatusMask;

constexpr const char* kParticipantError = "Failed to create DDS participant";

// This machine's IPv4 interfaces: each name with its addresses, in the order the kernel lists them.
std::vector<std::pair<std::string, std::string>> LocalInterfaces()
{
    std::vector<std::pair<std::string, std::string>> interfaces;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return interfaces;
    }
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) {
            interfaces.emplace_back(it->ifa_name, text);
        }
    }
    freeifaddrs(list);
    return interfaces;
}

// The entry in the dotted form the library compares, when it is an IPv4 address at all.
std::optional<std::string> CanonicalIpv4(const std::string& entry)
{
    in_addr v4{};
    if (inet_pton(AF_INET, entry.c_str(), &v4) != 1) {
        return std::nullopt;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &v4, text, sizeof(text)) == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

// The library compares whitelist entries with the addresses of this machine's IPv4 interfaces only: an
// interface name, an IPv6 literal or another machine's address matches nothing, and a participant whose
// whitelist matches nothing is created anyway and never discovers a peer, which the user sees as a
// connection time-out. Users name interfaces ("lo", "eth0"), so names become their IPv4 addresses here;
// any other entry that is not one of this machine's IPv4 addresses fails participant creation instead.
std::vector<std::string> ResolveWhitelist(const std::vector<std::string>& whitelist)
{
    std::vector<std::string> resolved;
    if (whitelist.empty()) {
        return resolved;
    }
    const auto interfaces = LocalInterfaces();
    resolved.reserve(whitelist.size());
    for (const std::string& entry : whitelist) {
        const std::optional<std::string> address = CanonicalIpv4(entry);
        const std::size_t before = resolved.size();
        for (const auto& [name, local] : interfaces) {
            if (address ? *address == local : entry == name) {
                resolved.push_back(local);
                if (address) {
                    break;
                }
            }
        }
        if (resolved.size() == before) {
            spdlog::error("Network interface whitelist entry '{}' is neither an IPv4 address of this machine "
                          "nor the name of one of its interfaces with an IPv4 address",
                entry);
            throw std::runtime_error(kParticipantError);
        }
    }
    return resolved;
}

DomainParticipantQos BaseQos(const std::string& name)
{
    // A default-constructed QoS, not the factory's default: a default participant profile loaded from
    // XML must not apply to these participants.
    DomainParticipantQos qos;
    qos.name(name); // the library keeps at most 255 characters
    auto& discovery = qos.wire_protocol().builtin.discovery_config;
    discovery.use_SIMPLE_EndpointDiscoveryProtocol = true;
    discovery.discoveryProtocol = eprosima::fastrtps::rtps::DiscoveryProtocol_t::SIMPLE;
    discovery.initial_announcements.count = 100;
    discovery.m_simpleEDP.use_PublicationWriterANDSubscriptionReader = true;
    discovery.m_simpleEDP.use_PublicationReaderANDSubscriptionWriter = true;
    qos.transport().use_builtin_transports = false;
    return qos;
}

std::shared_ptr<eprosima::fastdds::rtps::UDPv4TransportDescriptor> UdpTransport(
    const std::vector<std::string>& whitelist)
{
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList = ResolveWhitelist(whitelist);
    return udp;
}

DomainParticipant* CreateParticipant(uint32_t domain_id, const DomainParticipantQos& qos)
{
    // The library ends the whole process when a domain's ports lie beyond 65535 (domain ids above 232
    // with the default port parameters), so such a domain is refused here like any failed creation.
    const auto& ports = qos.wire_protocol().port;
    const uint64_t multicast_port
        = uint64_t{ports.portBase} + uint64_t{ports.domainIDGain} * domain_id + ports.offsetd0;
    if (multicast_port > 65535) {
        throw std::runtime_error(kParticipantError);
    }
    DomainParticipant* participant = nullptr;
    {
        // Participants are created one at a time in the process: the library reads the user's name through
        // getpwuid, whose static buffer two creations at once (a pair connects both arms in parallel) would
        // write together. The pause after creation stays outside, so connections still overlap.
        static std::mutex creation_mutex;
        const std::lock_guard<std::mutex> lock(creation_mutex);
        participant = DomainParticipantFactory::get_instance()->create_participant(
            domain_id, qos, nullptr, StatusMask::all());
    }
    if (participant == nullptr) {
        throw std::runtime_error(kParticipantError);
    }
    PauseAfterCreation();
    return participant;
}

} // namespace

DefaultNode::DefaultNode(const std::string& name, uint32_t shm_segment_size, uint32_t domain_id,
    const std::vector<std::string>& interface_whitelist)
    : participant_(nullptr)
{
    DomainParticipantQos qos = BaseQos(name);
    if (shm_segment_size != 0) {
        auto shm = std::make_shared<eprosima::fastdds::rtps::SharedMemTransportDescriptor>();
        shm->segment_size(shm_segment_size);
        qos.transport().user_transports.push_back(shm);
    }
    qos.transport().user_transports.push_back(UdpTransport(interface_whitelist));
    participant_ = CreateParticipant(domain_id, qos);
}

DefaultNode::~DefaultNode() { DomainParticipantFactory::get_instance()->delete_participant(participant_); }

RealtimeUdpNode::RealtimeUdpNode(
    const std::string& name, uint32_t domain_id, const std::vector<std::string>& interface_whitelist)
    : participant_(nullptr)
{
    DomainParticipantQos qos = BaseQos(name);
    auto udp = UdpTransport(interface_whitelist);
    udp->non_blocking_send = true;
    qos.transport().user_transports.push_back(udp);
    participant_ = CreateParticipant(domain_id, qos);
}

RealtimeUdpNode::~RealtimeUdpNode()
{
    DomainParticipantFactory::get_instance()->delete_participant(participant_);
}

} // namespace varnik::middleware2
