#pragma once

// The two endpoint profiles every peer's writers and readers must match. Writers and readers get the same
// fields, so one helper fills either QoS type.

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fastdds/dds/core/policy/QosPolicies.hpp>

namespace varnik::middleware2::detail {

// Real-time: newest sample only, best effort, at most 50 us of blocking inside the library.
template <typename EndpointQos> void ApplyRealtimeProfile(EndpointQos& qos)
{
    using namespace eprosima::fastdds::dds;
    qos.durability().kind = VOLATILE_DURABILITY_QOS;
    qos.reliability().kind = BEST_EFFORT_RELIABILITY_QOS;
    qos.reliability().max_blocking_time = eprosima::fastrtps::Duration_t(0, 50000);
    qos.history().kind = KEEP_LAST_HISTORY_QOS;
    qos.history().depth = 1;
    qos.resource_limits().max_samples = 10;
    qos.resource_limits().max_samples_per_instance = 1;
    qos.resource_limits().allocated_samples = 1;
    qos.resource_limits().extra_samples = 1;
    qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    qos.data_sharing().off();
}

// Default: reliable, keeps the last `depth` samples (values below 1 mean 1).
template <typename EndpointQos> void ApplyDefaultProfile(EndpointQos& qos, int depth)
{
    using namespace eprosima::fastdds::dds;
    const int32_t d = depth > 0 ? depth : 1;
    // 10 x depth saturates rather than overflowing the library's signed 32-bit limit.
    const int64_t max_samples = std::min<int64_t>(int64_t{10} * d, std::numeric_limits<int32_t>::max());
    qos.durability().kind = VOLATILE_DURABILITY_QOS;
    qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    qos.history().kind = KEEP_LAST_HISTORY_QOS;
    qos.history().depth = d;
    qos.resource_limits().max_samples = static_cast<int32_t>(max_samples);
    qos.resource_limits().max_samples_per_instance = d;
    qos.resource_limits().allocated_samples = d;
    qos.resource_limits().extra_samples = 1;
    qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    qos.data_sharing().off();
}

} // namespace varnik::middleware2::detail
