#include "exec_graph_runner/values/type_id.hpp"

#include <fmt/format.h>

namespace exec_graph_runner {

std::string TypeId::debug_text() const { return fmt::format("{:016x}{:016x}", hi, lo); }

}  // namespace exec_graph_runner
