// The URDF description reader: any text is read into a checked link tree or refused with an
// error; a tree that passed the checks is walked from its root and holds each link once.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "world/urdf/description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  auto parsed = urdf_loader::parse_description(xml);
  if (!parsed) return 0;
  const auto& model = (*parsed)->model;
  std::set<std::string> seen;
  std::vector<urdf::LinkConstSharedPtr> pending{model->getRoot()};
  for (std::size_t head = 0; head < pending.size(); ++head) {
    if (!seen.insert(pending[head]->name).second) std::abort();  // not a tree after all
    for (const auto& child : pending[head]->child_links) pending.push_back(child);
  }
  if (seen.size() != model->links_.size()) std::abort();
  return 0;
}
