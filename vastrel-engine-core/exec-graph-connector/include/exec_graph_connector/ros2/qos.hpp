#pragma once
// QoS settings of a graph turned into the DDS policy set that endpoints are created with.
// Durations take the RTPS wire form: whole seconds and a fraction in units of 2^-32 s.

#include <cstdint>
#include <optional>

#include "exec_graph_runner/values/connector_values.hpp"

namespace exec_graph_connector::ros2 {

namespace qos = exec_graph_runner::connector;

struct DdsDuration {
  std::int32_t seconds = 0;
  std::uint32_t fraction = 0;
  bool operator==(const DdsDuration&) const = default;
};
inline constexpr DdsDuration kDdsDurationInfinite{0x7FFFFFFF, 0xFFFFFFFF};

// None is infinite; seconds are truncated toward zero and saturated, NaN is zero.
DdsDuration qos_duration_to_dds(const qos::QoSDuration& duration);

struct DdsLiveliness {
  qos::LivelinessKind kind = qos::LivelinessKind::Automatic;
  DdsDuration lease_duration;
  bool operator==(const DdsLiveliness&) const = default;
};

struct DdsReliability {
  bool reliable = false;
  DdsDuration max_blocking_time;  // reliable only
  bool operator==(const DdsReliability&) const = default;
};

// The twelve DDS policies; an unset one keeps the DDS stack's default.
struct DdsQosPolicies {
  std::optional<qos::Durability> durability;
  std::optional<qos::Presentation> presentation;
  std::optional<DdsDuration> deadline;
  std::optional<DdsDuration> latency_budget;
  std::optional<qos::Ownership> ownership;
  std::optional<DdsLiveliness> liveliness;
  std::optional<DdsDuration> time_based_filter;
  std::optional<DdsReliability> reliability;
  std::optional<qos::DestinationOrder> destination_order;
  std::optional<qos::History> history;
  std::optional<qos::ResourceLimits> resource_limits;
  std::optional<DdsDuration> lifespan;
  bool operator==(const DdsQosPolicies&) const = default;
};

DdsQosPolicies qos_policies_to_dds(const qos::QosPolicies& policies);

}  // namespace exec_graph_connector::ros2
