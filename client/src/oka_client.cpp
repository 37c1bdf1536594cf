#include "varnik/oka_impl/oka_client.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "start_chain.h"

namespace varnik::oka_impl {

namespace {

const std::string kHeartbeatTopicPrefix = "varnik_oka/heartbeat/";
const std::string kDefaultNodeName = "varnik_oka_default_node";
const std::string kRealtimeNodeName = "varnik_oka_rt_udp_node";
constexpr uint32_t kDomainId = 10;

constexpr int kConnectionWaitTries = 10;
constexpr auto kConnectionWaitStep = std::chrono::milliseconds(200);
// Every endpoint creation is followed by this pause so that discovery can catch up.
constexpr auto kEndpointPause = std::chrono::milliseconds(100);

} // namespace

// The DDS library runs each participant's work on threads of its own (reception, events, asynchronous
// writing, discovery), and what they allocate comes from the arenas glibc gives such threads, up to eight
// per core. glibc keeps what is freed there for reuse instead of giving it back, and the threads of the next
// connection land in other arenas, so a process that connects again and again grew by some 8 MB per pair
// connection, without bound. Once a client's participants are gone their memory is free: trimming every
// arena then returns it. The allocator's own settings are the application's (the library lives inside a
// Python process), so they stay untouched.
OKAClient::FreedMemoryReturn::~FreedMemoryReturn()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::string TopicSuffix(const std::string& serial_num)
{
    std::string suffix = serial_num;
    std::replace(suffix.begin(), suffix.end(), '-', '_');
    return suffix;
}

OKAClient::OKAClient(const std::vector<std::string>& network_interface_whitelist, bool verbose_)
    : default_node(kDefaultNodeName, 0, kDomainId, network_interface_whitelist)
    , rt_udp_node(kRealtimeNodeName, kDomainId, network_interface_whitelist)
    , verbose(verbose_)
{
}

OKAClient::~OKAClient()
{
    stop_monitors.store(true);
    if (connection_monitor.joinable()) {
        connection_monitor.join();
        spdlog::debug("Connection monitor thread exited");
    }
    if (timeliness_monitor.joinable()) {
        timeliness_monitor.join();
        spdlog::debug("Timeliness monitor thread exited");
    }
    if (verbose) {
        spdlog::info(">>>>> Varnik OKA exited <<<<<");
    }
    // The members go in reverse declaration order: heartbeat, services, then the participants.
}

QelState OKAClient::InitMiddleware(const std::string& serial_num, bool lite)
{
    const std::string suffix = TopicSuffix(serial_num);
    spdlog::debug("[varnik::oka::Robot] Middleware topic suffix: [{}]", suffix);
    spdlog::debug("[varnik::oka::Robot] Starting communication services ...");

    if (!lite) {
        auto heartbeat
            = std::make_shared<varnik::middleware2::FastDDSPublisher<std_msgs::msg::BoolPubSubType>>(
                rt_udp_node.participant(), kHeartbeatTopicPrefix + suffix);
        heartbeat->InitializeRealtimeSocketProfile(false);
        std::this_thread::sleep_for(kEndpointPause);
        heartbeat_pub = std::move(heartbeat);
    }

    // Start order matters to the arm only in that every endpoint exists before the connection wait.
    const std::function<QelState()> steps[] = {
        [&] { return lite ? _MakeQelState(GENERAL_OK) : motion_commands_pub.Init(rt_udp_node, suffix); },
        [&] { return rt_states_sub.Init(rt_udp_node, suffix); },
        [&] { return operations_rpc.Init(default_node, suffix); },
        [&] { return lite ? _MakeQelState(GENERAL_OK) : data_stream.Init(rt_udp_node, suffix); },
        [&] { return lite ? _MakeQelState(GENERAL_OK) : log_event.Init(default_node, suffix); },
        [&] { return data_rpc.Init(default_node, suffix); },
    };
    const QelState state = RunStartChain(steps);
    if (!_IsQelOk(state)) {
        return state;
    }

    spdlog::debug("[varnik::oka::Robot] Communication services started");
    return _MakeQelState(GENERAL_OK);
}

void OKAClient::Init(const std::string& serial_num, bool lite)
{
    if (InitMiddleware(serial_num, lite).code != GENERAL_OK) {
        throw std::runtime_error("[varnik::oka::Robot] Failed to start communication services");
    }
    if (lite) {
        return;
    }

    connection_monitor = std::thread(&OKAClient::MonitorConnection, this, std::cref(rt_states_sub));
    timeliness_monitor = std::thread(&OKAClient::MonitorTimeliness, this, std::cref(rt_states_sub));

    if (verbose) {
        spdlog::info("[varnik::oka::Robot] Searching for [{}] ...", serial_num);
    }
    for (int i = 0; i < kConnectionWaitTries && !connected.load(); ++i) {
        std::this_thread::sleep_for(kConnectionWaitStep);
    }
    if (connected.load()) {
        return;
    }
    throw std::runtime_error("[varnik::oka::Robot] Failed to connect to [" + serial_num
        + "]. Please check that: a) Remote mode (Ethernet) is enabled on the target robot; b) Ethernet "
          "connection "
          "with the target robot is established; c) The specified serial number of the target robot is "
          "correct; "
          "d) No firewall is active or this OKA program is whitelisted; e) OKA version is compatible with "
          "the "
          "target robot's software version");
}

} // namespace varnik::oka_impl
