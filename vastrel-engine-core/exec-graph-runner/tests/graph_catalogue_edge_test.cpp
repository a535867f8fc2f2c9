// User-written graphs of catalogue nodes whose values do not match what a node expects.

#include <gtest/gtest.h>

#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/graph/runner.hpp"

namespace exec_graph_runner {
namespace {

namespace tb = exec_graph_toolbox;

// A global variable set as a string and read as a float, then converted and encoded.
constexpr const char* kMismatch = R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"start","type":"event/on_start","position":[0,0],"inputs":[],
  "outputs":[{"id":"exec","label":"exec","valueType":"flow"}]}},
{"NodeAdd":{"id":"set","type":"variable/set","position":[0,0],
  "inputs":[{"id":"exec","label":"exec","valueType":"flow"},
            {"id":"name","label":"name","valueType":"string","value":"x"},
            {"id":"v","label":"v","valueType":"string","value":"text"}],
  "outputs":[{"id":"next","label":"next","valueType":"flow"}]}},
{"NodeAdd":{"id":"get","type":"variable/get","position":[0,0],
  "inputs":[{"id":"name","label":"name","valueType":"string","value":"x"}],
  "outputs":[{"id":"v","label":"v","valueType":"f64"}]}},
{"NodeAdd":{"id":"conv","type":"convert/float/integer","position":[0,0],
  "inputs":[{"id":"in","label":"in","valueType":"f64"}],
  "outputs":[{"id":"out","label":"out","valueType":"i64"}]}},
{"NodeAdd":{"id":"enc","type":"json/encode","position":[0,0],
  "inputs":[{"id":"in","label":"in","valueType":"f64"}],
  "outputs":[{"id":"out","label":"out","valueType":"json"}]}},
{"NodeAdd":{"id":"log","type":"debug/log/2","position":[0,0],
  "inputs":[{"id":"exec","label":"exec","valueType":"flow"},
            {"id":"a","label":"a","valueType":"i64"}],
  "outputs":[{"id":"next","label":"next","valueType":"flow"}]}},
{"NodeAdd":{"id":"log2","type":"debug/log/2","position":[0,0],
  "inputs":[{"id":"exec","label":"exec","valueType":"flow"},
            {"id":"a","label":"a","valueType":"json"}],
  "outputs":[{"id":"next","label":"next","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"start","sourceHandle":"exec","target":"set","targetHandle":"exec"}},
{"ConnectionAdd":{"source":"set","sourceHandle":"next","target":"log","targetHandle":"exec"}},
{"ConnectionAdd":{"source":"log","sourceHandle":"next","target":"log2","targetHandle":"exec"}},
{"ConnectionAdd":{"source":"get","sourceHandle":"v","target":"conv","targetHandle":"in"}},
{"ConnectionAdd":{"source":"conv","sourceHandle":"out","target":"log","targetHandle":"a"}},
{"ConnectionAdd":{"source":"get","sourceHandle":"v","target":"enc","targetHandle":"in"}},
{"ConnectionAdd":{"source":"enc","sourceHandle":"out","target":"log2","targetHandle":"a"}}
]})";

TEST(CatalogueGraphEdges, GlobalOfAnotherTypeFailsInTheReadersNotTheProcess) {
  Result<SharedRegistry> registry = catalogue::default_shared_registry();
  ASSERT_TRUE(registry) << tb::error_fmt(registry.error());
  auto canonical = canonical_graph_from_text(kMismatch);
  ASSERT_TRUE(canonical) << tb::error_fmt(canonical.error());
  auto graph = load_graph(std::move(*canonical), *registry, ResourceSet(), 0);
  ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
  GraphState state(*graph);
  auto start = graph->meta().key_of("start");
  ASSERT_TRUE(start);
  auto ran = Runner::run_entry(*graph, state, *start, {});
  ASSERT_TRUE(ran) << tb::error_fmt(ran.error());
  auto log = state.resource_mut<DebugLog>();
  ASSERT_TRUE(log);
  std::vector<DebugMessage> messages = (*log)->drain();
  ASSERT_FALSE(messages.empty());
  const auto* text = std::get_if<debug_content::Text>(&messages[0].content);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->level, 1);
}

}  // namespace
}  // namespace exec_graph_runner
