#pragma once
// The twelve macro node types of the vehicle agents' node set: interfaces only (an entry and
// an exit node, nothing between them).

#include <string>
#include <vector>

namespace vastrel::agent {

// The macro documents in registration order, as JSON text.
const std::vector<std::string>& macro_documents();

}  // namespace vastrel::agent
