// The GeoJSON reader: any text parses into a document or is refused with an error, whatever its
// nesting and sizes. Text that passes the nesting check nests no deeper in the JSON reader than
// the check allows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/render/nesting.hpp"
#include "world/worldgen/osm/geojson.hpp"

namespace {

// The deepest array or object of a value, walked without recursion.
std::size_t value_depth(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *v) stack.push_back({&child, depth + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (render::check_json_nesting(text)) {
    // The reader's own tree is iterative to build and to free; only its depth is looked at.
    const auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!v.is_discarded() && value_depth(v) > render::kMaxJsonNesting) std::abort();
  }
  auto doc = worldgen::osm::geojson::parse(text);
  if (doc && doc->geometry) {
    std::size_t n = 0;
    doc->geometry->each_position([&](const auto&) { ++n; });
  }
  return 0;
}
