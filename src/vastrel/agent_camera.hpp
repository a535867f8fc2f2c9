#pragma once
// The camera sensor an agent graph made on a vehicle: names the vehicle that carries it.

#include "framework/entity.hpp"

namespace vastrel::graph {

struct AgentCamera {
  framework::Entity vehicle;
};

}  // namespace vastrel::graph
