/*
 * Creates real `DefaultNode` and `RealtimeUdpNode` participants on the test process's own domain.
 * It reads their QoS back from the library to check the discovery settings both kinds share, the
 * transport list each builds and how whitelist entries become interface addresses. Rejected inputs
 * are checked by exception text, by the error lines captured from the log and by timing. A
 * successful `DefaultNode` takes at least 100 ms, while every rejection must throw within 100 ms,
 * so validation happens before that pause.
 */
#include "varnik/middleware2/nodes.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dds_test_support.h"
#include "test_checks.h"

namespace varnik::middleware2 {
namespace {

using eprosima::fastdds::dds::DomainParticipantQos;
using eprosima::fastdds::rtps::SharedMemTransportDescriptor;
using eprosima::fastdds::rtps::UDPv4TransportDescriptor;
using test::kLoopback;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// `at()` throws when the index is past the list, and the cast yields null for a non-UDP transport,
// so callers assert non-null before use.
std::shared_ptr<UDPv4TransportDescriptor> Udp(const DomainParticipantQos& qos, size_t index)
{
    return std::dynamic_pointer_cast<UDPv4TransportDescriptor>(qos.transport().user_transports.at(index));
}

// The discovery and transport settings both node kinds share, read back from the created participant.
void ExpectCommonQos(const DomainParticipantQos& qos, const std::string& name)
{
    // The QoS name is a library string type, so it is compared through `c_str()`.
    EXPECT_EQ(std::string(qos.name().c_str()), name);
    const auto& discovery = qos.wire_protocol().builtin.discovery_config;
    EXPECT_TRUE(discovery.use_SIMPLE_EndpointDiscoveryProtocol);
    EXPECT_EQ(discovery.discoveryProtocol, eprosima::fastrtps::rtps::DiscoveryProtocol_t::SIMPLE);
    // 100 initial announcements at a period of Duration_t(0, 100000000), i.e. 0 s + 100,000,000 ns
    // = 100 ms, about 10 s of announcing in all.
    EXPECT_EQ(discovery.initial_announcements.count, 100u);
    EXPECT_EQ(discovery.initial_announcements.period, eprosima::fastrtps::Duration_t(0, 100000000));
    EXPECT_TRUE(discovery.m_simpleEDP.use_PublicationWriterANDSubscriptionReader);
    EXPECT_TRUE(discovery.m_simpleEDP.use_PublicationReaderANDSubscriptionWriter);
    EXPECT_FALSE(discovery.use_STATIC_EndpointDiscoveryProtocol);
    // No discovery server is configured, so discovery stays the simple multicast kind checked
    // above.
    EXPECT_TRUE(discovery.m_DiscoveryServers.empty());
    EXPECT_FALSE(qos.transport().use_builtin_transports);
}

TEST(DefaultNode, UdpOnlyWithoutSharedMemoryAndTakesThePause)
{
    // The start time is taken before construction, so the elapsed time covers the whole
    // constructor, pause included.
    const auto start = std::chrono::steady_clock::now();
    // Segment size 0: the node gets no shared-memory transport, hence the single UDP transport
    // checked below.
    DefaultNode node("varnik_oka_default_node", 0, test::TestDomain(), kLoopback);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    ASSERT_NE(node.participant(), nullptr);
    EXPECT_EQ(node.participant()->get_domain_id(), test::TestDomain());
    const DomainParticipantQos& qos = node.participant()->get_qos();
    ExpectCommonQos(qos, "varnik_oka_default_node");
    ASSERT_EQ(qos.transport().user_transports.size(), 1u);
    auto udp = Udp(qos, 0);
    ASSERT_NE(udp, nullptr);
    EXPECT_THAT(udp->interfaceWhiteList, ElementsAre("127.0.0.1"));
    // Default nodes send blocking; the realtime node below sets `non_blocking_send`.
    EXPECT_FALSE(udp->non_blocking_send);
}

TEST(DefaultNode, SharedMemoryComesFirstWithTheGivenSegment)
{
    // A 1,048,576-byte (1 MiB) segment adds shared memory as transport 0 and moves UDP to index 1.
    DefaultNode node("shm_node", 1048576, test::TestDomain(), kLoopback);
    const DomainParticipantQos& qos = node.participant()->get_qos();
    ASSERT_EQ(qos.transport().user_transports.size(), 2u);
    auto shm = std::dynamic_pointer_cast<SharedMemTransportDescriptor>(qos.transport().user_transports[0]);
    ASSERT_NE(shm, nullptr);
    EXPECT_EQ(shm->segment_size(), 1048576u);
    auto udp = Udp(qos, 1);
    ASSERT_NE(udp, nullptr);
    EXPECT_THAT(udp->interfaceWhiteList, ElementsAre("127.0.0.1"));
}

TEST(RealtimeUdpNode, UdpOnlyWithNonBlockingSend)
{
    RealtimeUdpNode node("varnik_oka_rt_udp_node", test::TestDomain(), kLoopback);
    const DomainParticipantQos& qos = node.participant()->get_qos();
    ExpectCommonQos(qos, "varnik_oka_rt_udp_node");
    ASSERT_EQ(qos.transport().user_transports.size(), 1u);
    auto udp = Udp(qos, 0);
    ASSERT_NE(udp, nullptr);
    EXPECT_THAT(udp->interfaceWhiteList, ElementsAre("127.0.0.1"));
    EXPECT_TRUE(udp->non_blocking_send);
}

TEST(RealtimeUdpNode, LongNameIsCutTo255Characters)
{
    RealtimeUdpNode node(std::string(300, 'n'), test::TestDomain(), kLoopback);
    // 300 characters in, the first 255 kept.
    EXPECT_EQ(std::string(node.participant()->get_qos().name().c_str()), std::string(255, 'n'));
}

// Interface names become the interface's IPv4 address, in place; addresses pass unchanged, duplicates kept.
TEST(NodeWhitelist, InterfaceNamesBecomeAddresses)
{
    // "lo" resolves to 127.0.0.1. In the mixed case, order and duplicates are kept, giving three
    // equal entries.
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> applied;
    };
    const std::vector<Case> cases{
        {{"lo"}, {"127.0.0.1"}},
        {{"127.0.0.1", "lo", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1", "127.0.0.1"}},
    };
    for (const Case& c : cases) {
        DefaultNode node("whitelist_node", 0, test::TestDomain(), c.given);
        // Index 0 is UDP because segment size 0 adds no shared-memory transport.
        EXPECT_EQ(Udp(node.participant()->get_qos(), 0)->interfaceWhiteList, c.applied)
            << "given " << ::testing::PrintToString(c.given);
    }
}

// The library matches entries against this machine's IPv4 addresses only; anything else would give a
// participant that never discovers a peer. Each such entry fails creation at once, with a line naming it.
TEST(NodeWhitelist, EntryThatMatchesNoLocalIpv4InterfaceFailsCreationWithoutPause)
{
    const std::string entries[] = {
        "no_such_if0", // no such interface
        "::1", // IPv6, not used by the UDPv4 transport
        "192.0.2.1", // an address of no interface here
        "127.0.0.2", // reachable through lo, but not its address
        "", // nothing at all
    };
    for (const std::string& entry : entries) {
        SCOPED_TRACE("entry '" + entry + "'");
        const std::vector<std::string> whitelist{"127.0.0.1", entry};
        varnik::test::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        varnik::test::ExpectThrowExactly<std::runtime_error>(
            [&] { DefaultNode node("bad_whitelist", 0, test::TestDomain(), whitelist); },
            "Failed to create DDS participant");
        varnik::test::ExpectThrowExactly<std::runtime_error>(
            [&] { RealtimeUdpNode node("bad_whitelist_rt", test::TestDomain(), whitelist); },
            "Failed to create DDS participant");
        // Both failed creations together stay under 100 ms, so neither reached the pause a
        // successful default node takes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        // Two lines per entry: one from each node kind.
        EXPECT_EQ(
            log.Count(spdlog::level::err,
                "Network interface whitelist entry '" + entry
                    + "' is neither an IPv4 address of this machine nor the name of one of its interfaces "
                      "with an IPv4 address"),
            2U);
    }
}

// Domain ids past 232 give ports beyond 65535, on which the library would end the process.
TEST(NodeCreation, DomainWithoutPortsThrowsWithoutPause)
{
    const auto start = std::chrono::steady_clock::now();
    // By the RTPS port formula 7400 + 250 · domain before small offsets, domain 232 gives 65400
    // and 233 gives 65650, past 65535. 4000000000 is far out of range as well.
    for (uint32_t domain : {233u, 4000000000u}) {
        try {
            DefaultNode node("bad_domain", 0, domain, kLoopback);
            // Reached only if construction did not throw; the exception text is then checked
            // exactly.
            ADD_FAILURE() << "participant created on domain " << domain;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to create DDS participant");
        }
    }
    // The realtime node rejects the same domain, checked here by type only.
    EXPECT_THROW(RealtimeUdpNode("bad_domain_rt", 233, kLoopback), std::runtime_error);
    // The whole loop plus the realtime attempt stays under 100 ms, so no rejected creation paused.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

} // namespace
} // namespace varnik::middleware2
