// Graphs of the built-in catalogue's node types loaded from a document and run.

#include <gtest/gtest.h>

#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/graph/runner.hpp"

namespace exec_graph_runner {
namespace {

namespace tb = exec_graph_toolbox;

// on_start -> sequence: 1) branch(true) -> log "yes"; 2) try { throw "bad" } failure -> log.
constexpr const char* kDocument = R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"start","type":"event/on_start","position":[0,0],"inputs":[],
  "outputs":[{"id":"exec","label":"exec","valueType":"flow"}]}},
{"NodeAdd":{"id":"seq","type":"flow/sequence","position":[0,0],
  "inputs":[{"id":"exec","label":"exec","valueType":"flow"}],
  "outputs":[{"id":"a","label":"a","valueType":"flow"},{"id":"b","label":"b","valueType":"flow"}]}},
{"NodeAdd":{"id":"branch","type":"flow/branch","position":[0,0],
  "inputs":[{"id":"exec","label":"exec","valueType":"flow"},
            {"id":"cond","label":"cond","valueType":"boolean","value":true}],
  "outputs":[{"id":"yes","label":"yes","valueType":"flow"},{"id":"no","label":"no","valueType":"flow"}]}},
{"NodeAdd":{"id":"log_yes","type":"debug/log/2","position":[0,0],
  "inputs":[{"id":"exec","label":"exec","valueType":"flow"},
            {"id":"v","label":"v","valueType":"string","value":"yes"}],
  "outputs":[{"id":"next","label":"next","valueType":"flow"}]}},
{"NodeAdd":{"id":"try","type":"flow/try","position":[0,0],
  "inputs":[{"id":"exec","label":"exec","valueType":"flow"}],
  "outputs":[{"id":"run","label":"run","valueType":"flow"},{"id":"ok","label":"ok","valueType":"flow"},
             {"id":"caught","label":"caught","valueType":"flow"}]}},
{"NodeAdd":{"id":"throw","type":"flow/throw","position":[0,0],
  "inputs":[{"id":"exec","label":"exec","valueType":"flow"},
            {"id":"msg","label":"msg","valueType":"string","value":"bad"}],"outputs":[]}},
{"NodeAdd":{"id":"log_caught","type":"debug/log/2","position":[0,0],
  "inputs":[{"id":"exec","label":"exec","valueType":"flow"},
            {"id":"v","label":"v","valueType":"string","value":"caught"}],
  "outputs":[{"id":"next","label":"next","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"start","sourceHandle":"exec","target":"seq","targetHandle":"exec"}},
{"ConnectionAdd":{"source":"seq","sourceHandle":"a","target":"branch","targetHandle":"exec"}},
{"ConnectionAdd":{"source":"branch","sourceHandle":"yes","target":"log_yes","targetHandle":"exec"}},
{"ConnectionAdd":{"source":"seq","sourceHandle":"b","target":"try","targetHandle":"exec"}},
{"ConnectionAdd":{"source":"try","sourceHandle":"run","target":"throw","targetHandle":"exec"}},
{"ConnectionAdd":{"source":"try","sourceHandle":"caught","target":"log_caught","targetHandle":"exec"}}
]})";

TEST(CatalogueGraphRun, SequenceBranchTryAndThrow) {
  Result<SharedRegistry> registry = catalogue::default_shared_registry();
  ASSERT_TRUE(registry) << tb::error_fmt(registry.error());
  auto canonical = canonical_graph_from_text(kDocument);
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
  ASSERT_EQ(messages.size(), 3u);
  const char* nodes[] = {"log_yes", "throw", "log_caught"};
  const std::uint8_t levels[] = {0, 1, 0};
  const char* words[] = {"yes", "bad", "caught"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i].node, *graph->meta().key_of(nodes[i]));
    const auto* text = std::get_if<debug_content::Text>(&messages[i].content);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->level, levels[i]);
    EXPECT_NE(text->text.find(words[i]), std::string::npos) << text->text;
  }
}

}  // namespace
}  // namespace exec_graph_runner
