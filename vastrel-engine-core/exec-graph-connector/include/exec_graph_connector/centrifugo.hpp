#pragma once
// The Centrifugo protocol module under the connector's name for it.

#include "centrifugo_protocol/centrifugo.hpp"

namespace exec_graph_connector {
namespace centrifugo = ::centrifugo_protocol;
}  // namespace exec_graph_connector
