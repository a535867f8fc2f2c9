#pragma once
// Runners of the flow-control node types that steer the flow stack: "flow/branch",
// "flow/while_loop" and "flow/try"; and the spherical interpolation of rotors.

#include <cstdint>

#include "exec_graph_runner/geometry/geometry.hpp"
#include "exec_graph_runner/graph/graph.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/node/run_context.hpp"

namespace exec_graph_runner {

inline constexpr const char* kExecutionStackCorrupted = "execution stack corrupted";
// Pins of the try node's own frames.
inline constexpr std::uint64_t kTryDonePin = 1;
inline constexpr std::uint64_t kTryCaughtPin = 2;

// Condition (boolean input 0): outflow 0 when true, 1 when false.
Result<void> run_branch(RunContext& context);
// Condition true: re-enter after outflow 0 ("Loop Body"); false: outflow 1 ("Completed").
Result<void> run_while_loop(RunContext& context);
// Pin 0: bracket outflow 0 with a completion frame (pin 1) over a catch frame (pin 2);
// pin 1: outflow 1 ("Success"); pin 2: outflow 2 ("Failure").
Result<void> run_try(NodeKey self, RunContext& context);

NodeRunner branch_runner();
NodeRunner while_loop_runner();
NodeRunner try_runner(NodeKey self);

// Shorter-path spherical interpolation over (s, yz, zx, xy); near-parallel rotors blend
// linearly without normalising.
geom::types::Rotor3 rotor3_slerp(const geom::types::Rotor3& a, const geom::types::Rotor3& b,
                                 double t);

}  // namespace exec_graph_runner
