#pragma once
// The engine side as far as the shell relies on it: the project reference, the ready marker and
// the stub plug-in used when no project reference is given.

#include <string>

#include "framework/framework.hpp"

namespace vastrel {

namespace graph {
// The project reference (hub project address or local project path); empty when none.
struct ExecGraphPath {
  std::string value;
};
}  // namespace graph

// Present once the engine side is ready.
struct VastrelReady {};

// Marks the engine as ready at once and runs no agent.
framework::Plugin vastrel_plugin_stub();

}  // namespace vastrel
