#pragma once
// What the agent tests share: durations in milliseconds and a graph that stores the agent's
// clock in the global "t" on every tick.

#include <cstdint>

#include "exec_graph_connector/duration.hpp"

namespace agent_test_support {

inline exec_graph_connector::Duration ms(std::uint64_t millis) {
  return {millis / 1000, static_cast<std::uint32_t>((millis % 1000) * 1'000'000)};
}

// The clock node reads the agent's own time resource.
inline constexpr const char* kClockTickGraph = R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"tick","type":"event/on_tick","position":[0,0],"inputs":[],
 "outputs":[{"id":"e","label":"e","valueType":"flow"},{"id":"d","label":"Delta","valueType":"float"}]}},
{"NodeAdd":{"id":"clock","type":"robotics/sensors/clock","position":[0,0],"inputs":[],
 "outputs":[{"id":"v","label":"Time","valueType":"float"}]}},
{"NodeAdd":{"id":"set_t","type":"variable/set/2","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"n","label":"Name","valueType":"var_name","value":"t"},
           {"id":"v","label":"Value","valueType":"float"}],
 "outputs":[{"id":"o","label":"flow","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"tick","sourceHandle":"e","target":"set_t","targetHandle":"f"}},
{"ConnectionAdd":{"source":"clock","sourceHandle":"v","target":"set_t","targetHandle":"v"}}]})";

}  // namespace agent_test_support
