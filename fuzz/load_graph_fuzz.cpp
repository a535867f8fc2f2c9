// Arbitrary bytes through the whole loading road: parse, version, migrations, replay into a
// canonical graph. A load may fail, but never crash; a graph that loads must save, and the
// saved text must load again to the same text. A current document read straight from the
// text must equal the one read through the parsed value.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "exec_graph_toolbox/versions/graph_v0_6_0_text.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace exec_graph_toolbox;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Layouts after 0.5.0 are read as they are.
  if (auto quick = versions::graph_v0_6_0::read_graph_text(text, 0x50000)) {
    auto value = parse_json(text);
    if (!value) broken("a text read straight does not parse", value.error().message);
    auto slow = from_json_value<versions::graph_v0_6_0::JsonGraph>(std::move(*value));
    if (!slow) broken("a text read straight fails as a value", slow.error().message);
    if (!(*slow == *quick)) broken("the two roads read different documents", "");
  }
  auto graph = load_graph_json(text);
  if (!graph) return 0;
  auto saved = graph_to_json_text(*graph);
  if (!saved) broken("a loaded graph does not save", saved.error().message);
  auto again = load_graph_json(*saved);
  if (!again) broken("a saved graph does not load", error_fmt(again.error()) + *saved);
  auto resaved = graph_to_json_text(*again);
  if (!resaved || *resaved != *saved) {
    broken("saving a reloaded graph changes its text", *saved + "\n" + resaved.value_or(""));
  }
  return 0;
}
