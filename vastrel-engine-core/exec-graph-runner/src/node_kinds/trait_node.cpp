#include "exec_graph_runner/node_kinds/trait_node.hpp"

#include <string>

namespace exec_graph_runner::trait_node_detail {

exec_graph_toolbox::SignaturePin wildcard_pin() {
  exec_graph_toolbox::SignaturePin pin;
  pin.count = exec_graph_toolbox::PinCount::One;
  pin.default_count = 0;
  pin.type = exec_graph_toolbox::SigWildcard{0};
  pin.is_const = false;
  pin.container = PinContainer::Single;
  return pin;
}

// The catalogue registers the trait names and the scalar data types before these node
// types; reaching these means the registration order is broken.
void missing_trait_name() {
  exec_graph_toolbox::invariant_failed("operator trait node: trait name is not registered");
}

void build_without_inputs() {
  exec_graph_toolbox::invariant_failed("operator trait node built without input pins");
}

void missing_signature_type(std::string_view what) {
  exec_graph_toolbox::invariant_failed("operator trait node: data type of " + std::string(what) +
                                       " is not registered");
}

}  // namespace exec_graph_runner::trait_node_detail
