// Simulator node types registered through the trampolines and run in engine graphs.
#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace vastrel_engine;
using binding_test::edge_json;
using binding_test::graph_json;
using binding_test::node_json;

namespace {

struct Observed {
  double value = 0;
  int runs = 0;
};

// start(exec, x) -> sink(exec, value <- scale(value <- x, factor const)).
std::string scale_graph(const std::string& sink_type, const std::string& factor = "1.5") {
  return graph_json({
      node_json("start", "test/start", {}, {{"exec", "flow", ""}, {"x", "f64", ""}}),
      node_json("scale", "test/scale", {{"value", "f64", ""}, {"factor", "f64", factor}},
                {{"out", "f64", ""}}),
      node_json("sink", sink_type, {{"exec", "flow", ""}, {"value", "f64", ""}}, {}),
      edge_json("start", "exec", "sink", "exec"),
      edge_json("start", "x", "scale", "value"),
      edge_json("scale", "out", "sink", "value"),
  });
}

EngineResult<void> describe_scale(NodeTypeDescription& node) {
  node.set_label("Scale");
  node.add_input(*node.type_id("f64"), "value", "");
  node.add_input(*node.type_id("f64"), "factor", "");
  node.add_output(*node.type_id("f64"), "out", "");
  return {};
}

EngineResult<void> describe_sink(NodeTypeDescription& node) {
  node.add_input(*node.type_id("flow"), "exec", "");
  node.add_input(*node.type_id("f64"), "value", "");
  return {};
}

// The scale node keeps its constant factor as runner state; each runner holds a token.
Builder scale_builder(std::atomic<int>& builder_releases, std::atomic<int>& runner_releases) {
  return [&runner_releases, token = binding_test::counted_token(builder_releases)](
             BuildContextView& context) -> EngineResult<Runner> {
    EXPECT_NE(context.node_id(), 0u);
    EXPECT_EQ(context.inputs_len(), 2u);
    EXPECT_EQ(context.input_type(1), context.registry().type_id("f64"));
    const auto factor = context.input_constant(1).get_float();
    if (!factor) return std::unexpected(EngineError::from_message("missing input"));
    if (*factor == 0) return std::unexpected(EngineError::from_message("factor is zero"));
    return Runner([factor = *factor, held = binding_test::counted_token(runner_releases)](
                      RunContextView& run) -> EngineResult<void> {
      const auto value = run.input(0).get_float();
      if (!value) return std::unexpected(EngineError::from_message("missing input"));
      return run.set_output(0, Data::from_float(*value * factor));
    });
  };
}

Builder sink_builder() {
  return [](BuildContextView& context) -> EngineResult<Runner> {
    EXPECT_EQ(context.input_type(0), VSR_FFI_DATA_TYPE_FLOW);
    return Runner([](RunContextView& run) -> EngineResult<void> {
      auto observed = run.resource_set().write<Observed>();
      if (!observed) return std::unexpected(std::move(observed.error()));
      if (!observed->has_value()) {
        return std::unexpected(EngineError::from_message("Observed not found"));
      }
      (**observed)->value = run.input(0).get_float().value_or(-1);
      ++(**observed)->runs;
      return {};
    });
  };
}

Builder throwing_builder() {
  return [](BuildContextView&) -> EngineResult<Runner> {
    throw std::runtime_error("builder blew up");
  };
}

Builder throwing_runner() {
  return [](BuildContextView&) -> EngineResult<Runner> {
    return Runner(
        [](RunContextView&) -> EngineResult<void> { throw std::runtime_error("runner blew up"); });
  };
}

bool mentions(const std::vector<std::string>& messages, const std::string& part) {
  for (const auto& message : messages) {
    if (message.find(part) != std::string::npos) return true;
  }
  return false;
}

struct NodeRunTest : ::testing::Test {
  std::atomic<int> builder_releases{0};
  std::atomic<int> runner_releases{0};
  std::optional<Registry> registry = Registry::init();

  void SetUp() override {
    binding_test::register_entry(*registry, "test/start", {{"exec", "flow"}, {"x", "f64"}});
    ASSERT_TRUE(registry->register_node(
        {"test/scale", describe_scale, scale_builder(builder_releases, runner_releases)}));
    ASSERT_TRUE(registry->register_node({"test/sink", describe_sink, sink_builder()}));
    ASSERT_TRUE(
        registry->register_node({"test/throwing_runner", describe_sink, throwing_runner()}));
    ASSERT_TRUE(
        registry->register_node({"test/throwing_builder", describe_sink, throwing_builder()}));
  }
};

}  // namespace

TEST_F(NodeRunTest, RunsInAGraphAndSharesResourcesWithTheHost) {
  {
    binding_test::LoadedGraph graph(scale_graph("test/sink"), *registry);
    ASSERT_NE(graph.graph, nullptr) << graph.load_error;
    graph.resources().insert(Observed{});
    for (double x : {2.0, 4.0}) {
      const auto messages = graph.run({Data::from_float(x)});
      EXPECT_TRUE(messages.empty()) << messages.front();
    }
    auto observed = graph.resources().read<Observed>();
    ASSERT_TRUE(observed && observed->has_value());
    EXPECT_EQ((**observed)->value, 6.0);
    EXPECT_EQ((**observed)->runs, 2);
    EXPECT_EQ(runner_releases, 0);
  }
  // One scale runner was built; it goes with the graph, the builder with the registry.
  EXPECT_EQ(runner_releases, 1);
  EXPECT_EQ(builder_releases, 0);
  registry.reset();
  EXPECT_EQ(builder_releases, 1);
}

TEST_F(NodeRunTest, NodeErrorsReachTheEngineAsTexts) {
  binding_test::LoadedGraph graph(scale_graph("test/sink"), *registry);
  ASSERT_NE(graph.graph, nullptr) << graph.load_error;
  // No Observed in the resource set: the sink's own error text.
  EXPECT_TRUE(mentions(graph.run({Data::from_float(1.0)}), "Observed not found"));
}

TEST_F(NodeRunTest, BuilderErrorsFailTheNode) {
  binding_test::LoadedGraph graph(scale_graph("test/sink", "0.0"), *registry);
  if (graph.graph == nullptr) {
    EXPECT_NE(graph.load_error.find("factor is zero"), std::string::npos) << graph.load_error;
  } else {
    graph.resources().insert(Observed{});
    const auto messages = graph.run({Data::from_float(1.0)});
    EXPECT_TRUE(mentions(messages, "factor is zero")) << ::testing::PrintToString(messages);
  }
  EXPECT_EQ(runner_releases, 0);  // no runner was made
}

TEST_F(NodeRunTest, ThrowingCallbacksBecomeNodeErrors) {
  {
    binding_test::LoadedGraph graph(scale_graph("test/throwing_runner"), *registry);
    ASSERT_NE(graph.graph, nullptr) << graph.load_error;
    EXPECT_TRUE(mentions(graph.run({Data::from_float(1.0)}), "runner blew up"));
  }
  binding_test::LoadedGraph graph(scale_graph("test/throwing_builder"), *registry);
  if (graph.graph == nullptr) {
    EXPECT_NE(graph.load_error.find("builder blew up"), std::string::npos) << graph.load_error;
  } else {
    EXPECT_TRUE(mentions(graph.run({Data::from_float(1.0)}), "builder blew up"));
  }
}

TEST(RunContextTest, OutputSlotsReleaseWhatTheyHeld) {
  VSR_Data slots[1] = {};
  VSR_RunContext context{};
  context.outputs = slots;
  context.outputs_len = 1;
  RunContextView view(&context);
  ASSERT_TRUE(view.set_output(0, Data::from_string("first")));
  ASSERT_TRUE(view.set_output(0, Data::from_string("second")));  // "first" released
  EXPECT_FALSE(view.set_output(1, Data::from_float(1)));
  EXPECT_EQ(view.input(0).has_value(), false);
  const Data left(slots[0]);
  EXPECT_EQ(left.ref().get_string(), "second");
}
