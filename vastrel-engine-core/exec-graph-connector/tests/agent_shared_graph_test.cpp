// Agents made from one main graph of one project share its built nodes while each keeps its
// own variables, resources and instances of the nodes whose types build per agent; agents of
// other projects, other graphs, or made after the registry changed build their own.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "agent_test_support.hpp"
#include "exec_graph_connector/agent.hpp"
#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_toolbox/load_graph.hpp"

namespace {

namespace ec = exec_graph_connector;
namespace er = exec_graph_runner;
using ec::Duration;

// Every tick adds one to the global "n".
const char* kCountGraph = R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"tick","type":"event/on_tick","position":[0,0],"inputs":[],
 "outputs":[{"id":"e","label":"e","valueType":"flow"},{"id":"d","label":"Delta","valueType":"float"}]}},
{"NodeAdd":{"id":"get_n","type":"variable/get/2","position":[0,0],
 "inputs":[{"id":"n","label":"Name","valueType":"var_name","value":"n"}],
 "outputs":[{"id":"v","label":"Value","valueType":"integer"}]}},
{"NodeAdd":{"id":"inc","type":"math/integer/add","position":[0,0],
 "inputs":[{"id":"a","label":"A","valueType":"integer"},
           {"id":"b","label":"B","valueType":"integer","value":1}],
 "outputs":[{"id":"r","label":"Result","valueType":"integer"}]}},
{"NodeAdd":{"id":"set_n","type":"variable/set/2","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"n","label":"Name","valueType":"var_name","value":"n"},
           {"id":"v","label":"Value","valueType":"integer"}],
 "outputs":[{"id":"o","label":"flow","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"tick","sourceHandle":"e","target":"set_n","targetHandle":"f"}},
{"ConnectionAdd":{"source":"get_n","sourceHandle":"v","target":"inc","targetHandle":"a"}},
{"ConnectionAdd":{"source":"inc","sourceHandle":"r","target":"set_n","targetHandle":"v"}}]})";

using agent_test_support::ms;

struct Fixture {
  er::async::Runtime runtime = er::async::Runtime::current_thread();
  er::SharedRegistry registry = *ec::new_connector_registry();

  // A project whose graphs "a" and "b" both hold `document` (the main graph is "a").
  ec::SharedConnector project(const char* document) {
    ec::ProjectInfo info;
    info.main_graph_id = "a";
    for (const char* id : {"a", "b"}) {
      auto graph = exec_graph_toolbox::load_graph_json(document);
      EXPECT_TRUE(graph) << graph.error().message;
      info.graphs.emplace(id, std::move(*graph));
    }
    return std::make_shared<ec::Connector>(runtime.handle(), std::move(info),
                                           std::make_unique<ec::LocalBackend>());
  }
  std::unique_ptr<ec::Agent> agent(const ec::SharedConnector& connector, std::int64_t id,
                                   std::optional<std::string> graph_id = std::nullopt) {
    auto made =
        runtime.block_on(ec::Agent::create(connector, id, std::move(graph_id), registry, {}));
    EXPECT_TRUE(made && *made) << (made && !*made ? (*made).error().message : "");
    return made && *made ? std::move(**made) : nullptr;
  }
  // Agents 1 to `count` of `connector`'s main graph; empty when one cannot be made.
  std::vector<std::unique_ptr<ec::Agent>> agents(const ec::SharedConnector& connector, int count) {
    std::vector<std::unique_ptr<ec::Agent>> made;
    for (int i = 0; i < count; ++i) {
      made.push_back(agent(connector, i + 1));
      if (!made.back()) return {};
    }
    return made;
  }
};

const ec::AgentState& state_of(ec::Agent& agent) { return **agent.state(); }

template <class T>
std::optional<T> global(ec::Agent& agent, const char* name) {
  auto globals = state_of(agent).state->resource<er::GlobalVariables>();
  if (!globals) return std::nullopt;
  auto found = (*globals)->variables.find(name);
  if (found == (*globals)->variables.end()) return std::nullopt;
  const auto* value = found->second.downcast_ref<T>();
  return value ? std::optional<T>(*value) : std::nullopt;
}
std::optional<std::int64_t> global_n(ec::Agent& agent) { return global<std::int64_t>(agent, "n"); }

// Ticks `count` times, 10 ms apart from `first_ms` on.
void tick(ec::Agent& agent, int count, std::uint64_t first_ms = 0) {
  for (int i = 0; i < count; ++i) {
    auto ticked =
        agent.execute_tick(ms(first_ms + static_cast<std::uint64_t>(i) * 10), ms(10));
    ASSERT_TRUE(ticked) << ticked.error().message;
  }
}

TEST(AgentSharedGraph, AgentsOfOneGraphShareItsNodesAndKeepTheirOwnVariables) {
  Fixture f;
  auto connector = f.project(kCountGraph);
  auto first = f.agent(connector, 1);
  auto second = f.agent(connector, 2);
  ASSERT_TRUE(first && second);
  const ec::AgentState& a = state_of(*first);
  const ec::AgentState& b = state_of(*second);
  EXPECT_TRUE(a.graph->alike_for_agents());
  EXPECT_TRUE(a.graph->shares_nodes_with(*b.graph));
  EXPECT_NE(a.graph.get(), b.graph.get());
  // Each keeps its own resources, in its graph's template and in its state.
  EXPECT_NE(a.graph->resources().identity(), b.graph->resources().identity());
  EXPECT_EQ(a.state->resources.identity(), a.graph->resources().identity());
  EXPECT_EQ(b.state->resources.identity(), b.graph->resources().identity());

  tick(*first, 3);
  tick(*second, 1);
  EXPECT_EQ(global_n(*first), 3);
  EXPECT_EQ(global_n(*second), 1);
  // The shared nodes outlive the agent that built them.
  first.reset();
  tick(*second, 2);
  EXPECT_EQ(global_n(*second), 3);
  auto third = f.agent(connector, 3);
  ASSERT_TRUE(third);
  EXPECT_TRUE(state_of(*third).graph->shares_nodes_with(*state_of(*second).graph));
  tick(*third, 1);
  EXPECT_EQ(global_n(*third), 1);
  EXPECT_EQ(global_n(*second), 3);
}

TEST(AgentSharedGraph, AgentsBuildTheirOwnGraphWhereSharingWouldMixWhatIsNotAlike) {
  struct Case {
    const char* name;
    const char* document;
    bool other_project;
    bool other_graph;
    bool registry_written;
  };
  const Case cases[] = {
      {"another project", kCountGraph, true, false, false},
      {"another graph of the project", kCountGraph, false, true, false},
      {"the registry written in between", kCountGraph, false, false, true},
  };
  std::int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto connector = f.project(c.document);
    auto first = f.agent(connector, id++);
    ASSERT_TRUE(first);
    if (c.registry_written) {
      ASSERT_TRUE(f.registry.write());
    }
    auto second = f.agent(c.other_project ? f.project(c.document) : connector, id++,
                          c.other_graph ? std::optional<std::string>("b") : std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_FALSE(state_of(*first).graph->shares_nodes_with(*state_of(*second).graph));
    tick(*first, 2);
    tick(*second, 1);
    EXPECT_EQ(global_n(*first), 2);
    EXPECT_EQ(global_n(*second), 1);
  }
}

// A node type whose build reads the agent it is built for: its runner gives the agent's id,
// found in the agent's resources at build.
er::Signature agent_id_signature(const er::Registry& registry) {
  er::Signature s;
  s.outputs = {er::builtin::pins::data(er::builtin::registered_type<std::int64_t>(registry, "i64"))};
  return s;
}
er::Result<er::NodeInstance> build_agent_id(er::BuildContext& context) {
  er::GraphBuildContext* graph = er::as_graph_build_context(context);
  if (graph == nullptr) return exec_graph_toolbox::fail("not built in a graph");
  auto resource = graph->resources.read_typed<ec::ConnectorResource>(ec::ConnectorResource::kResourceKey);
  if (!resource) return exec_graph_toolbox::fail("no connector resource");
  const std::int64_t id = (*resource)->agent_id;
  return er::sync_instance(er::make_node_runner([id](er::RunContext& run) -> er::Result<void> {
    return run.set_output_value<std::int64_t>(0, id);
  }));
}

// Every tick sets the global "id" from that node.
const char* kAgentIdGraph = R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"tick","type":"event/on_tick","position":[0,0],"inputs":[],
 "outputs":[{"id":"e","label":"e","valueType":"flow"},{"id":"d","label":"Delta","valueType":"float"}]}},
{"NodeAdd":{"id":"who","type":"test/agent_id","position":[0,0],"inputs":[],
 "outputs":[{"id":"v","label":"Id","valueType":"integer"}]}},
{"NodeAdd":{"id":"set_id","type":"variable/set/2","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"n","label":"Name","valueType":"var_name","value":"id"},
           {"id":"v","label":"Value","valueType":"integer"}],
 "outputs":[{"id":"o","label":"flow","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"tick","sourceHandle":"e","target":"set_id","targetHandle":"f"}},
{"ConnectionAdd":{"source":"who","sourceHandle":"v","target":"set_id","targetHandle":"v"}}]})";

// Each agent of the shared graph runs its own instance of a node built per agent, also an
// agent made after the first one went.
TEST(AgentSharedGraph, NodesBuiltPerAgentRunTheirAgentsOwnInstanceInTheSharedGraph) {
  Fixture f;
  f.registry.write()->get().register_node(
      "test/agent_id", std::make_unique<ec::FunctionNodeDef<agent_id_signature, build_agent_id>>());
  auto connector = f.project(kAgentIdGraph);
  auto first = f.agent(connector, 11);
  auto second = f.agent(connector, 12);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(state_of(*first).graph->shares_nodes_with(*state_of(*second).graph));
  EXPECT_EQ(state_of(*first).graph->agent_node_count(), 1u);
  EXPECT_EQ(state_of(*second).graph->agent_node_count(), 1u);
  tick(*first, 2);
  tick(*second, 1);
  EXPECT_EQ(global<std::int64_t>(*first, "id"), 11);
  EXPECT_EQ(global<std::int64_t>(*second, "id"), 12);

  first.reset();
  auto third = f.agent(connector, 13);
  ASSERT_TRUE(third);
  EXPECT_TRUE(state_of(*third).graph->shares_nodes_with(*state_of(*second).graph));
  tick(*third, 1);
  tick(*second, 1);
  EXPECT_EQ(global<std::int64_t>(*third, "id"), 13);
  EXPECT_EQ(global<std::int64_t>(*second, "id"), 12);
}

// Agents of one shared graph ticked at once on their own threads (run under ThreadSanitizer).
TEST(AgentSharedGraph, AgentsOfOneGraphTickAtOnceOnTheirOwnThreads) {
  constexpr int kAgents = 4;
  constexpr int kTicks = 300;
  Fixture f;
  auto connector = f.project(kCountGraph);
  auto agents = f.agents(connector, kAgents);
  ASSERT_EQ(agents.size(), std::size_t{kAgents});
  for (auto& agent : agents)
    EXPECT_TRUE(state_of(*agent).graph->shares_nodes_with(*state_of(*agents[0]).graph));
  std::vector<std::thread> threads;
  for (int i = 0; i < kAgents; ++i) {
    threads.emplace_back([&agent = *agents[i], i] { tick(agent, kTicks + i); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kAgents; ++i) EXPECT_EQ(global_n(*agents[i]), kTicks + i);
}

// Hosts ticking agents by turns on several threads, each in its own order, while agents of
// another project come and go: every tick that took its agent ran it once, and a tick that
// found its agent taken says so (run under ThreadSanitizer).
TEST(AgentSharedGraph, AgentsTickedByTurnsOnManyThreadsWhileOthersComeAndGo) {
  constexpr int kAgents = 16;
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  Fixture f;
  auto connector = f.project(kCountGraph);
  auto agents = f.agents(connector, kAgents);
  ASSERT_EQ(agents.size(), std::size_t{kAgents});
  std::array<std::atomic<int>, kAgents> ran{};
  std::atomic<bool> done{false};
  std::thread churn([&done] {
    Fixture other;
    auto elsewhere = other.project(kCountGraph);
    for (std::int64_t id = 1000; !done.load(); ++id) {
      auto agent = other.agent(elsewhere, id);
      if (!agent) return;
      tick(*agent, 3);
      EXPECT_EQ(global_n(*agent), 3);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&agents, &ran, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < kAgents; ++k) {
          // Forwards from a shifting start on even threads, backwards on odd ones.
          const int i = t % 2 == 0 ? (k + r + t) % kAgents : (2 * kAgents - 1 - k - t) % kAgents;
          auto ticked = agents[i]->execute_tick(ms(static_cast<std::uint64_t>(r) * 10), ms(10));
          if (ticked) {
            ++ran[i];
          } else {
            EXPECT_EQ(ticked.error().message, ec::kAgentIsRunning);
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  done = true;
  churn.join();
  for (int i = 0; i < kAgents; ++i) {
    EXPECT_GT(ran[i].load(), 0) << i;
    EXPECT_EQ(global_n(*agents[i]), ran[i].load()) << i;
  }
}

}  // namespace
