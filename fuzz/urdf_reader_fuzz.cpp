// The URDF description reader: any text is read into a checked link tree or refused with an
// error; a tree that passed the checks is walked from its root and holds each link once. Text
// that passes the nesting check nests no deeper in the XML reader than the check allows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/render/nesting.hpp"
#include "vehicles/urdf/description.hpp"

namespace {

// The reader's deepest element, walked without recursion.
std::size_t element_depth(const pugi::xml_node& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<pugi::xml_node, std::size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    for (auto child = node.first_child(); child; child = child.next_sibling())
      if (child.type() == pugi::node_element) stack.push_back({child, depth + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  if (render::check_xml_nesting(xml)) {
    pugi::xml_document doc;
    if (doc.load_buffer(xml.data(), xml.size()) && element_depth(doc) > render::kMaxXmlNesting)
      std::abort();  // the check counted less than the reader nests
  }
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
