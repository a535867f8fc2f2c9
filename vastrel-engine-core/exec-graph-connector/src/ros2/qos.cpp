#include "exec_graph_connector/ros2/qos.hpp"

#include <cmath>
#include <limits>

namespace exec_graph_connector::ros2 {

DdsDuration qos_duration_to_dds(const qos::QoSDuration& duration) {
  if (!duration.seconds) return kDdsDurationInfinite;
  const double s = *duration.seconds;
  if (std::isnan(s)) return {};
  const double whole = std::trunc(s);
  DdsDuration out;
  if (whole >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    out.seconds = std::numeric_limits<std::int32_t>::max();
  } else if (whole <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    out.seconds = std::numeric_limits<std::int32_t>::min();
  } else {
    out.seconds = static_cast<std::int32_t>(whole);
  }
  const double fraction = std::trunc(std::fabs(s - whole) * 4294967296.0);
  out.fraction = fraction >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(fraction);
  return out;
}

namespace {

template <class Policy>
std::optional<DdsDuration> converted(const std::optional<Policy>& policy,
                                     qos::QoSDuration Policy::*member) {
  if (!policy) return std::nullopt;
  return qos_duration_to_dds((*policy).*member);
}

}  // namespace

DdsQosPolicies qos_policies_to_dds(const qos::QosPolicies& p) {
  DdsQosPolicies out;
  out.durability = p.durability;
  out.presentation = p.presentation;
  out.deadline = converted(p.deadline, &qos::Deadline::duration);
  out.latency_budget = converted(p.latency_budget, &qos::LatencyBudget::duration);
  out.ownership = p.ownership;
  if (p.liveliness) {
    out.liveliness =
        DdsLiveliness{p.liveliness->kind, qos_duration_to_dds(p.liveliness->lease_duration)};
  }
  out.time_based_filter = converted(p.time_based_filter, &qos::TimeBasedFilter::minimum_separation);
  if (p.reliability) {
    if (const auto* reliable = std::get_if<qos::Reliability::Reliable>(&p.reliability->value)) {
      out.reliability = DdsReliability{true, qos_duration_to_dds(reliable->max_blocking_time)};
    } else {
      out.reliability = DdsReliability{false, {}};
    }
  }
  out.destination_order = p.destination_order;
  out.history = p.history;
  out.resource_limits = p.resource_limits;
  out.lifespan = converted(p.lifespan, &qos::Lifespan::duration);
  return out;
}

}  // namespace exec_graph_connector::ros2
