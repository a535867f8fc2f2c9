// Arbitrary bytes through the whole loading road: parse, version, migrations, replay into a
// canonical graph. A load may fail, but never crash; a graph that loads must save, and the
// saved text must load again to the same text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exec_graph_toolbox/load_graph.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace exec_graph_toolbox;
  std::string_view text(reinterpret_cast<const char*>(data), size);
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
