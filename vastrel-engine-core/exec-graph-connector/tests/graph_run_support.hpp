#pragma once
// Graphs for node tests: documents built operation by operation, loaded against a registry
// and run from their start node, with the debug log read back.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/graph/runner.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace graph_run_support {

namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;
using er::DebugLog;
using er::Json;
using er::SharedRegistry;
using exec_graph_toolbox::Result;

inline Json sock(const std::string& id, const std::string& type, std::optional<Json> value = {}) {
  Json s = {{"id", id}, {"label", id}, {"valueType", type}};
  if (value) s["value"] = *value;
  return s;
}

struct Doc {
  Json operations = Json::array();

  Doc& node(const std::string& id, const std::string& type, std::vector<Json> inputs,
            std::vector<Json> outputs) {
    operations.push_back({{"NodeAdd",
                           {{"id", id},
                            {"type", type},
                            {"position", {0, 0}},
                            {"inputs", inputs},
                            {"outputs", outputs}}}});
    return *this;
  }
  Doc& edge(const std::string& source, const std::string& source_pin, const std::string& target,
            const std::string& target_pin) {
    operations.push_back({{"ConnectionAdd",
                           {{"source", source},
                            {"sourceHandle", source_pin},
                            {"target", target},
                            {"targetHandle", target_pin}}}});
    return *this;
  }
  // on_start -> `first`'s inflow "exec".
  Doc& start_into(const std::string& first) {
    node("start", "event/on_start", {}, {sock("exec", "flow")});
    return edge("start", "exec", first, "exec");
  }
  // A "debug/log/2" of one value of `type`, reached from `source`'s outflow.
  Doc& log_after(const std::string& id, const std::string& source, const std::string& outflow,
                 Json value) {
    node(id, "debug/log/2", {sock("exec", "flow"), sock("v", "string", std::move(value))},
         {sock("next", "flow")});
    return edge(source, outflow, id, "exec");
  }
  Json document() const { return {{"vastrelVersion", "0.6.0"}, {"operations", operations}}; }
};

inline Result<er::Graph> load_graph_doc(const Doc& doc, er::ResourceSet resources,
                                        const SharedRegistry& registry) {
  auto canonical = er::canonical_graph_from_json(doc.document());
  if (!canonical) return std::unexpected(canonical.error());
  return er::load_graph(std::move(*canonical), registry, std::move(resources), 0);
}

// A loaded graph with its state, started at "start" and run until no flow is left.
struct GraphRun {
  er::Graph graph;
  er::GraphState state;

  explicit GraphRun(er::Graph g) : graph(std::move(g)), state(graph) {}

  void start() {
    auto entry = graph.meta().key_of("start");
    ASSERT_TRUE(entry);
    auto ran = er::Runner::run_entry(graph, state, *entry, {});
    ASSERT_TRUE(ran) << tb::error_fmt(ran.error());
  }
  // Texts of the debug log, in order, each prefixed by the name of its node.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    auto log = state.resource_mut<DebugLog>();
    if (!log) return out;
    for (const er::DebugMessage& message : (*log)->drain()) {
      std::string name;
      for (const char* candidate : {"start", "node", "log", "log2", "sink", "delay", "halt"}) {
        if (auto key = graph.meta().key_of(candidate); key && *key == message.node)
          name = candidate;
      }
      if (const auto* text = std::get_if<er::debug_content::Text>(&message.content)) {
        out.push_back(name + ": " + text->text);
      }
    }
    return out;
  }
};

inline std::unique_ptr<GraphRun> run_graph_doc(const Doc& doc, er::ResourceSet resources,
                                               const SharedRegistry& registry) {
  Result<er::Graph> graph = load_graph_doc(doc, std::move(resources), registry);
  if (!graph) {
    ADD_FAILURE() << tb::error_fmt(graph.error());
    return nullptr;
  }
  auto run = std::make_unique<GraphRun>(std::move(*graph));
  run->start();
  return run;
}

// A data node's output logged by a sink: start -> sink("v" <- node.out).
inline Doc log_data_output(const std::string& type, std::vector<Json> node_inputs,
                           const std::string& out_type) {
  Doc doc;
  doc.node("node", type, std::move(node_inputs), {sock("out", out_type)});
  doc.node("sink", "debug/log/2", {sock("exec", "flow"), sock("v", out_type)},
           {sock("next", "flow")});
  doc.edge("node", "out", "sink", "v");
  return doc.start_into("sink");
}

}  // namespace graph_run_support
