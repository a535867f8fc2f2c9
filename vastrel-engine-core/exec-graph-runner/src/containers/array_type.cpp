#include "exec_graph_runner/containers/array_type.hpp"

#include <string>

namespace exec_graph_runner::nodes::containers::array {

Error invalid_element_at(std::size_t position) {
  return Error(std::string(kInvalidElementAtIndex) + std::to_string(position));
}

}  // namespace exec_graph_runner::nodes::containers::array
