// The connector's general node types: what registration puts into a registry, and how the
// nodes build and run in graphs with and without the agent's resources.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec_graph_connector/nodes/agent_id.hpp"
#include "exec_graph_connector/nodes/debug_emitter.hpp"
#include "exec_graph_connector/nodes/events.hpp"
#include "exec_graph_connector/nodes/node_rows.hpp"
#include "exec_graph_connector/nodes/network.hpp"
#include "exec_graph_connector/nodes/rand.hpp"
#include "exec_graph_connector/nodes/task.hpp"
#include "exec_graph_connector/nodes/time.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/graph/runner.hpp"
#include "exec_graph_runner/values/text.hpp"
#include "exec_graph_toolbox/type_registry.hpp"
#include "graph_run_support.hpp"

namespace exec_graph_connector::nodes {
namespace {

namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;
using er::CoreCategory;
using er::Data;
using er::DebugLog;
using er::Json;
using er::NodeCategory;
using ::testing::HasSubstr;

// ---- registries ----

// The built-in catalogue plus the connector's general nodes, made once.
const SharedRegistry& connector_registry() {
  static const SharedRegistry registry = [] {
    Result<SharedRegistry> made = er::catalogue::default_shared_registry();
    if (!made) ADD_FAILURE() << tb::error_fmt(made.error());
    register_connector_nodes(*made);
    return *made;
  }();
  return registry;
}

// ---- graph documents ----

using graph_run_support::Doc;
using graph_run_support::GraphRun;
using graph_run_support::log_data_output;
using graph_run_support::sock;

Result<er::Graph> load(const Doc& doc, er::ResourceSet resources,
                       const SharedRegistry& registry = connector_registry()) {
  return graph_run_support::load_graph_doc(doc, std::move(resources), registry);
}

std::unique_ptr<GraphRun> run_graph(const Doc& doc, er::ResourceSet resources) {
  return graph_run_support::run_graph_doc(doc, std::move(resources), connector_registry());
}

// ---- registration ----

struct NodeRowCase {
  const char* id;
  const char* label;
  NodeCategory category;
  const char* deprecated;  // null: none
  const char* description;
};

std::vector<NodeRowCase> expected_rows() {
  const NodeCategory network = er::network_category_constructor();
  return {
      {"flow/debug_emitter", "Debug Emitter", CoreCategory::FlowControl, "internal testing only",
       "Used for internal testing. Periodically emits a debug message. You should probably use "
       "On Timer instead."},
      {"flow/task", "Task", CoreCategory::FlowControl, nullptr,
       "Subtask that'll be executed independently."},
      {"flow/halt_success", "Halt (success)", CoreCategory::FlowControl, nullptr,
       "Stops the execution of the current task, reporting a success."},
      {"flow/halt_failure", "Halt (failure)", CoreCategory::FlowControl, nullptr,
       "Stops the execution of the current task, reporting a failure."},
      {"robotics/agent_id", "Agent ID", network, nullptr, "Retrieves the agent ID."},
      {"robotics/sensors/clock", "Time Elapsed", network, nullptr,
       "Gets current time from the start of the simulation (in seconds)."},
      {"robotics/network/send", "Send", network, nullptr, "Send a message to an agent"},
      {"robotics/network/send_all", "Send All", network, nullptr,
       "Send a message to all other agents"},
      {"robotics/network/recv", "Recv", network, nullptr, "Receive a message from an agent"},
      {"robotics/telemetry", "Telemetry", network, "use 'debug/telemetry' instead",
       "Send a telemetry message"},
      {"random/boolean", "Random Boolean", CoreCategory::Math_Boolean, nullptr,
       "Generates a uniformly distributed random boolean."},
      {"random/boolean/weighted", "Random Boolean with Weight", CoreCategory::Math_Boolean, nullptr,
       "Generates a weighted random boolean. Range of weight is 0.0 - 1.0, and e.g. with weight "
       "0.7, the probability of true will be 70%."},
      {"random/float", "Random Float", CoreCategory::Math_Float, nullptr,
       "Generates a uniformly distributed random float between 0 and 1."},
      {"random/float/range", "Random Float in Range", CoreCategory::Math_Float, nullptr,
       "Generates a uniformly distributed random float between Min and Max (>= Min and < Max)."},
      {"random/integer", "Random Integer in Range", CoreCategory::Math_Integer, nullptr,
       "Generates a uniformly distributed random integer between Min and Max inclusive (i.e. >= "
       "Min and <= Max)."},
      {"time/delay", "Delay", CoreCategory::FlowControl, nullptr,
       "Schedules a background action with a specified delay."},
      {"event/on_action", "On Action", CoreCategory::Graph_Events, nullptr,
       "Event is triggered by a user action."},
  };
}

void expect_rows(const Registry& registry) {
  for (const NodeRowCase& row : expected_rows()) {
    SCOPED_TRACE(row.id);
    const er::NodeType* docs = registry.get_node_docs(row.id);
    ASSERT_NE(docs, nullptr);
    ASSERT_NE(registry.get_node_type(row.id), nullptr);
    EXPECT_EQ(registry.get_node_type(row.id)->kind(), er::NodeDefKind::Regular);
    EXPECT_EQ(docs->label, row.label);
    EXPECT_EQ(docs->category, row.category) << docs->category.text();
    EXPECT_EQ(docs->deprecated,
              row.deprecated ? std::optional<std::string>(row.deprecated) : std::nullopt);
    EXPECT_EQ(docs->description, std::optional<std::string>(row.description));
  }
}

TEST(ConnectorRegistration, SeventeenNodesWithLabelCategoryAndDeprecation) {
  auto guard = connector_registry().read();
  ASSERT_TRUE(guard);
  expect_rows(guard->get());

  // Registration order is the table's, and every node has its own implementation.
  const auto& rows = connector_node_rows();
  ASSERT_EQ(rows.size(), kConnectorNodeCount);
  std::vector<er::TypeId> kinds;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, expected_rows()[i].id);
    er::TypeId kind = guard->get().get_node_type(rows[i].id)->type_id();
    for (const er::TypeId& seen : kinds) EXPECT_FALSE(seen == kind) << rows[i].id;
    kinds.push_back(kind);
  }
  EXPECT_THAT(guard->get().category_texts(), ::testing::Contains("Robotics/Network"));
}

TEST(ConnectorRegistration, TheEngineRegistryHoldsTheConnectorNodes) {
  Result<SharedRegistry> registry = new_connector_registry();
  ASSERT_TRUE(registry) << tb::error_fmt(registry.error());
  auto guard = registry->read();
  ASSERT_TRUE(guard);
  expect_rows(guard->get());
}

TEST(ConnectorRegistration, PinDocumentsAndDefaults) {
  auto guard = connector_registry().read();
  ASSERT_TRUE(guard);
  const Registry& registry = guard->get();
  struct InputCase {
    const char* id;
    std::vector<er::InputPinDoc> inputs;
  };
  const std::vector<InputCase> cases = {
      {"random/boolean/weighted", {{"", "Weight", Json(0.5)}}},
      {"random/float/range",
       {{"Minimum value.", "Min", Json(0.0)}, {"Maximum value.", "Max", Json(1.0)}}},
      {"random/integer",
       {{"Minimum value.", "Min", Json(0)}, {"Maximum value.", "Max", Json(100)}}},
      {"time/delay", {{"Length of delay (in seconds).", "Delay", Json(1.0)}}},
      {"flow/debug_emitter",
       {{"Timer frequency (in Hz).", "Hz", Json(1.0)}, {"Send error instead", "Error", {}}}},
      {"flow/task", {{"Task to be executed.", "task", {}}}},
      {"robotics/network/send",
       {{"Agent ID to send this message to.", "ReceiverId", {}}, {"", "User Defined", {}}}},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.id);
    const er::NodeType* docs = registry.get_node_docs(c.id);
    ASSERT_NE(docs, nullptr);
    ASSERT_EQ(docs->inputs, c.inputs);
    // Float defaults stay floats and integer defaults integers.
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      if (!c.inputs[i].default_value) continue;
      EXPECT_EQ(docs->inputs[i].default_value->is_number_float(),
                c.inputs[i].default_value->is_number_float());
    }
  }
  const er::NodeType* task = registry.get_node_docs("flow/task");
  EXPECT_EQ(task->inflows,
            (std::vector<er::FlowPinDoc>{{"flow", ""}, {"Abort", "Abort the task."}}));
  EXPECT_EQ(task->outflows,
            (std::vector<er::FlowPinDoc>{{"On Success", "Triggered when the task is successful."},
                                         {"On Failure", "Triggered when the task fails."}}));
  EXPECT_EQ(registry.get_node_docs("robotics/network/recv")->outputs,
            (std::vector<er::OutputPinDoc>{{"SenderId", "Agent ID that sent this message."},
                                           {"User Defined", ""}}));
  EXPECT_TRUE(registry.get_node_docs("robotics/network/recv")->inflows.empty());
  EXPECT_EQ(registry.get_node_docs("robotics/sensors/clock")->outputs,
            (std::vector<er::OutputPinDoc>{{"Time", "Time elapsed (in seconds)."}}));
  EXPECT_EQ(registry.get_node_docs("robotics/agent_id")->outputs,
            (std::vector<er::OutputPinDoc>{{"ID", "Agent ID."}}));

  // Flow pins and remaining pins of every other node, by name (none carries a help text).
  struct PinNames {
    const char* id;
    std::vector<std::string> inflows, outflows, inputs, outputs;
  };
  const std::vector<PinNames> names = {
      {"flow/debug_emitter", {}, {"flow"}, {"Hz", "Error"}, {}},
      {"flow/halt_success", {"flow"}, {}, {}, {}},
      {"flow/halt_failure", {"flow"}, {}, {}, {}},
      {"robotics/agent_id", {}, {}, {}, {"ID"}},
      {"robotics/sensors/clock", {}, {}, {}, {"Time"}},
      {"robotics/network/send", {"flow"}, {"flow"}, {"ReceiverId", "User Defined"}, {}},
      {"robotics/network/send_all", {"flow"}, {"flow"}, {"User Defined"}, {}},
      {"robotics/network/recv", {}, {"flow"}, {}, {"SenderId", "User Defined"}},
      {"robotics/telemetry", {"flow"}, {"flow"}, {"User Defined"}, {}},
      {"random/boolean", {}, {}, {}, {"Value"}},
      {"random/boolean/weighted", {}, {}, {"Weight"}, {"Value"}},
      {"random/float", {}, {}, {}, {"Value"}},
      {"random/float/range", {}, {}, {"Min", "Max"}, {"Value"}},
      {"random/integer", {}, {}, {"Min", "Max"}, {"Value"}},
      {"time/delay", {"flow"}, {"flow"}, {"Delay"}, {}},
      {"event/on_action", {}, {"flow"}, {}, {}},
  };
  for (const PinNames& n : names) {
    SCOPED_TRACE(n.id);
    const er::NodeType* docs = registry.get_node_docs(n.id);
    ASSERT_NE(docs, nullptr);
    auto flow_names = [](const std::vector<er::FlowPinDoc>& pins) {
      std::vector<std::string> out;
      for (const auto& pin : pins) {
        EXPECT_EQ(pin.description, "") << pin.name;
        out.push_back(pin.name);
      }
      return out;
    };
    EXPECT_EQ(flow_names(docs->inflows), n.inflows);
    EXPECT_EQ(flow_names(docs->outflows), n.outflows);
    std::vector<std::string> inputs, outputs;
    for (const auto& pin : docs->inputs) inputs.push_back(pin.name);
    for (const auto& pin : docs->outputs) outputs.push_back(pin.name);
    EXPECT_EQ(inputs, n.inputs);
    EXPECT_EQ(outputs, n.outputs);
    for (const auto& pin : docs->outputs) {
      if (pin.name == "Value" || pin.name == "User Defined") {
        EXPECT_EQ(pin.description, "");
      }
    }
  }
}

// One pin as "flow", "any" or a data type name, with " const" and "*" (zero or more).
std::string describe(const Registry& registry, const tb::SignaturePin& pin) {
  std::string out;
  if (std::holds_alternative<tb::SigFlow>(pin.type)) out = "flow";
  if (std::holds_alternative<tb::SigAny>(pin.type)) out = "any";
  if (const auto* scalar = std::get_if<tb::SigScalar>(&pin.type)) {
    out = registry.format_type_name(er::concrete(scalar->scalar));
  }
  if (pin.is_const) out += " const";
  if (pin.count == tb::PinCount::ZeroOrMore) out += "*";
  return out;
}

TEST(ConnectorRegistration, Signatures) {
  struct Case {
    const char* id;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
  };
  const std::vector<Case> cases = {
      {"flow/debug_emitter", {"f64 const", "boolean"}, {"flow"}},
      {"flow/task", {"flow", "flow", "task const"}, {"flow", "flow"}},
      {"flow/halt_success", {"flow"}, {}},
      {"robotics/agent_id", {}, {"i64"}},
      {"robotics/sensors/clock", {}, {"f64"}},
      {"robotics/network/send", {"flow", "i64", "any*"}, {"flow"}},
      {"robotics/network/send_all", {"flow", "any*"}, {"flow"}},
      {"robotics/network/recv", {}, {"flow", "i64", "any*"}},
      {"robotics/telemetry", {"flow", "any"}, {"flow"}},
      {"random/boolean", {}, {"boolean"}},
      {"random/boolean/weighted", {"f64"}, {"boolean"}},
      {"random/float", {}, {"f64"}},
      {"random/float/range", {"f64", "f64"}, {"f64"}},
      {"random/integer", {"i64", "i64"}, {"i64"}},
      {"time/delay", {"flow", "f64"}, {"flow"}},
      {"event/on_action", {}, {"flow"}},
  };
  auto guard = connector_registry().read();
  ASSERT_TRUE(guard);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const er::Signature signature = guard->get().get_node_type(c.id)->signature(guard->get());
    std::vector<std::string> inputs, outputs;
    for (const auto& pin : signature.inputs) inputs.push_back(describe(guard->get(), pin));
    for (const auto& pin : signature.outputs) outputs.push_back(describe(guard->get(), pin));
    EXPECT_EQ(inputs, c.inputs);
    EXPECT_EQ(outputs, c.outputs);
    EXPECT_TRUE(signature.trait_requirements.empty());
  }
}

TEST(ConnectorRegistration, HaltNodesShareTheSignatureButNotTheBuild) {
  auto guard = connector_registry().read();
  ASSERT_TRUE(guard);
  const er::NodeDef* success = guard->get().get_node_type("flow/halt_success");
  const er::NodeDef* failure = guard->get().get_node_type("flow/halt_failure");
  ASSERT_TRUE(success && failure);
  EXPECT_EQ(success->signature(guard->get()), failure->signature(guard->get()));
  EXPECT_EQ(success->signature(guard->get()).inputs.size(), 1u);
  EXPECT_TRUE(success->signature(guard->get()).outputs.empty());
  EXPECT_FALSE(success->type_id() == failure->type_id());
  // What the builds differ in is checked by running them (HaltRecordsOutcome below).
}

TEST(ConnectorRegistration, TaskDataTypeWithItsTraits) {
  auto guard = connector_registry().read();
  ASSERT_TRUE(guard);
  const Registry& registry = guard->get();
  std::optional<er::PinDataType> task = registry.get_type_id("task");
  ASSERT_TRUE(task);
  EXPECT_EQ(registry.data_type_of<TaskId>(), task);
  const auto scalar = std::get<tb::PinConcrete>(*task).scalar;
  const auto& traits = tb::registry_type_traits(registry.types(), scalar);
  EXPECT_TRUE(traits.contains("ToString"));
  EXPECT_TRUE(traits.contains("Eq"));
  const er::DataTypeDocs* docs = registry.data_type_docs_of(scalar);
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->description, "Reference to another graph.");
  EXPECT_EQ(docs->category, er::DataTypeCategory::Other);
  EXPECT_EQ(docs->theme, er::Theme::Lime);
}

using ConnectorRegistrationDeathTest = ::testing::Test;

TEST_F(ConnectorRegistrationDeathTest, EveryIdentifierRegisteredAgainStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const NodeRowCase& row : expected_rows()) {
    EXPECT_DEATH(
        {
          auto guard = connector_registry().write();
          guard->get().register_node(row.id, std::make_unique<AgentIdNode>());
        },
        std::string("node with name `") + row.id + "` already registered");
  }
}

TEST_F(ConnectorRegistrationDeathTest, RunningTheRoutineTwiceStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first step, the "task" data type, is already there.
  EXPECT_DEATH(register_connector_nodes(connector_registry()), "\"task\"");
}

// ---- channel identifiers ----

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(NetworkChannels, Sha1KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // 56 bytes: the length no longer fits the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
  };
  for (const Case& c : cases) {
    auto digest =
        sha1(std::span(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()));
    EXPECT_EQ(hex(digest), c.digest) << c.input.size();
  }
}

TEST(NetworkChannels, DerivedFromTypeNamesInOrder) {
  const SharedRegistry& registry = connector_registry();
  er::PinDataType f64, text;
  {
    auto guard = registry.read();
    f64 = *guard->get().get_type_id("f64");
    text = *guard->get().get_type_id("string");
  }
  auto none = channel_id(registry, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(hex(*none), "da39a3ee5e6b4b0d3255bfef95601890");

  const er::PinDataType forward[] = {f64, text};
  const er::PinDataType backward[] = {text, f64};
  auto a = channel_id(registry, forward);
  auto b = channel_id(registry, backward);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  std::string bytes =
      "f64\xff"
      "string\xff";
  auto digest = sha1(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(hex(*a), hex(std::span(digest).first(16)));
}

// ---- halts ----

TEST(HaltNodes, HaltRecordsOutcomeAndDropsPendingFlows) {
  // The halt is the first step of an enclosing node whose later steps would log: a
  // sequence's second step, and a try's success and catch continuations.
  struct Layout {
    const char* type;
    std::vector<const char*> later_steps;
  };
  const Layout layouts[] = {{"flow/sequence", {"b"}}, {"flow/try", {"ok", "failed"}}};
  for (bool success : {true, false}) {
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(std::string(layout.type) + (success ? " success" : " failure"));
      std::vector<Json> outflows = {sock("a", "flow")};
      for (const char* step : layout.later_steps) outflows.push_back(sock(step, "flow"));
      Doc doc;
      doc.node("seq", layout.type, {sock("exec", "flow")}, outflows);
      doc.node("halt", success ? "flow/halt_success" : "flow/halt_failure", {sock("exec", "flow")},
               {});
      doc.edge("seq", "a", "halt", "exec");
      for (const char* step : layout.later_steps) {
        doc.log_after(std::string("log_") + step, "seq", step, "after");
      }
      doc.start_into("seq");
      auto run = run_graph(doc, er::ResourceSet());
      ASSERT_TRUE(run);
      EXPECT_EQ(halt_status(run->state.resources), std::optional<bool>(success));
      EXPECT_TRUE(run->state.flow_stack.empty());
      EXPECT_THAT(run->log(), ::testing::IsEmpty());
    }
  }
}

TEST(HaltNodes, NoStatusBeforeAHalt) { EXPECT_EQ(halt_status(er::ResourceSet()), std::nullopt); }

// ---- agent identifier and clock ----

TEST(AgentIdNode, OutputsTheIdentifierAsSigned) {
  er::ResourceSet resources;
  resources.insert_typed(NetworkAgentId::kResourceKey,
                         NetworkAgentId{(std::uint64_t{1} << 63) + 5});
  auto run = run_graph(log_data_output("robotics/agent_id", {}, "i64"), resources);
  ASSERT_TRUE(run);
  EXPECT_THAT(run->log(), ::testing::ElementsAre("sink: -9223372036854775803"));
}

// A driver whose clock moves only when told; timers fire on `advance`.
class FakeDriver final : public TimeDriverHandle {
 public:
  Duration current{};
  std::vector<Duration> advanced;
  std::size_t sleeps = 0;

  Duration now() const override { return current; }
  er::async::BoxFuture<Result<Duration>> sleep(Duration delay) override {
    ++sleeps;
    Duration deadline{current.secs + delay.secs, current.nanos + delay.nanos};
    if (deadline.nanos >= 1'000'000'000u) {
      deadline.secs += 1;
      deadline.nanos -= 1'000'000'000u;
    }
    auto fired = std::make_shared<std::optional<Duration>>();
    timers_.push_back({deadline, fired});
    return er::async::poll_fn([fired](er::async::Context&) -> er::async::Poll<Result<Duration>> {
      if (*fired) return Result<Duration>(**fired);
      return er::async::Pending;
    });
  }
  void advance(Duration time) override {
    advanced.push_back(time);
    current = time;
    for (auto& timer : timers_) {
      if (timer.deadline <= time && !*timer.fired) *timer.fired = timer.deadline;
    }
  }

 private:
  struct Timer {
    Duration deadline;
    std::shared_ptr<std::optional<Duration>> fired;
  };
  std::vector<Timer> timers_;
};

TEST(ClockNode, OutputsTheDriversTimeInSeconds) {
  auto driver = std::make_shared<FakeDriver>();
  driver->current = Duration{2, 500'000'000};
  er::ResourceSet resources;
  resources.insert_typed(TimeResource::kResourceKey, TimeResource{driver});
  auto run = run_graph(log_data_output("robotics/sensors/clock", {}, "f64"), resources);
  ASSERT_TRUE(run);
  EXPECT_THAT(run->log(), ::testing::ElementsAre("sink: 2.5"));
}

TEST(AgentNodes, MissingResourcesFailTheNode) {
  struct Case {
    const char* type;
    const char* out_type;
  };
  const Case cases[] = {{"robotics/agent_id", "i64"},
                        {"robotics/sensors/clock", "f64"},
                        {"random/boolean", "boolean"},
                        {"random/float", "f64"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto run = run_graph(log_data_output(c.type, {}, c.out_type), er::ResourceSet());
    ASSERT_TRUE(run);
    auto log = run->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], HasSubstr("resource not found"));
  }
}

// ---- random values ----

TEST(GraphRng, IntegerRangesIncludeBothEndsOnly) {
  GraphRng rng{12345};
  std::vector<int> seen(101, 0);
  for (int i = 0; i < 20000; ++i) {
    std::int64_t v = rng.next_i64_in(0, 100);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 100);
    ++seen[static_cast<std::size_t>(v)];
  }
  for (int count : seen) EXPECT_GT(count, 0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rng.next_i64_in(5, 5), 5);
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  for (int i = 0; i < 100; ++i) {
    std::int64_t v = rng.next_i64_in(kMax - 1, kMax);
    EXPECT_TRUE(v == kMax - 1 || v == kMax);
    v = rng.next_i64_in(kMin, kMin + 1);
    EXPECT_TRUE(v == kMin || v == kMin + 1);
  }
  (void)rng.next_i64_in(kMin, kMax);  // the full range has no width to add one to
}

TEST(GraphRng, FloatsStayBelowOneAndTheStateMoves) {
  GraphRng rng{0};
  bool saw_true = false, saw_false = false;
  for (int i = 0; i < 10000; ++i) {
    const double u = rng.next_f64();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    (rng.next_bool() ? saw_true : saw_false) = true;
  }
  EXPECT_TRUE(saw_true && saw_false);
  GraphRng a{7}, b{7};
  EXPECT_EQ(a.next_u64(), b.next_u64());
  EXPECT_NE(a.next_u64(), GraphRng{7}.next_u64());
}

TEST(RandomNodes, FixedOutcomesThroughAGraph) {
  struct Case {
    const char* type;
    std::vector<Json> inputs;
    const char* out_type;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"random/integer", {sock("min", "i64", 5), sock("max", "i64", 5)}, "i64", "sink: 5"},
      {"random/float/range",
       {sock("min", "f64", 2.0), sock("max", "f64", 2.0)},
       "f64",
       "sink: 2.0"},
      {"random/boolean/weighted", {sock("w", "f64", 1.5)}, "boolean", "sink: true"},
      {"random/boolean/weighted", {sock("w", "f64", -0.5)}, "boolean", "sink: false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    for (int repeat = 0; repeat < 20; ++repeat) {
      er::ResourceSet resources;
      resources.insert_typed(GraphRng::kResourceKey, GraphRng{static_cast<std::uint64_t>(repeat)});
      auto run = run_graph(log_data_output(c.type, c.inputs, c.out_type), resources);
      ASSERT_TRUE(run);
      auto log = run->log();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_THAT(log[0], ::testing::StartsWith(c.expected));
    }
  }
}

TEST(RandomNodes, EachEvaluationAdvancesTheGenerator) {
  er::ResourceSet resources;
  resources.insert_typed(GraphRng::kResourceKey, GraphRng{99});
  auto run = run_graph(log_data_output("random/float", {}, "f64"), resources);
  ASSERT_TRUE(run);
  GraphRng expected{99};
  const double first = expected.next_f64();
  auto log = run->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr(er::Data::make<double>(first).debug_text()));
  auto rng = run->state.resource<GraphRng>();
  ASSERT_TRUE(rng);
  EXPECT_EQ((*rng)->state, expected.state);
}

TEST(RandomNodes, EmptyIntegerRangeFailsWithoutDrawing) {
  er::ResourceSet resources;
  resources.insert_typed(GraphRng::kResourceKey, GraphRng{3});
  auto run = run_graph(
      log_data_output("random/integer", {sock("min", "i64", 10), sock("max", "i64", 9)}, "i64"),
      resources);
  ASSERT_TRUE(run);
  auto log = run->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr("`Min` is greater than `Max`"));
  EXPECT_EQ((*run->state.resource<GraphRng>())->state, 3u);
}

// ---- send and send_all ----

Doc send_doc(const std::string& type, std::vector<Json> values) {
  Doc doc;
  std::vector<Json> inputs = {sock("exec", "flow")};
  for (Json& v : values) inputs.push_back(std::move(v));
  doc.node("node", type, std::move(inputs), {sock("next", "flow")});
  doc.log_after("log", "node", "next", "sent");
  return doc.start_into("node");
}

TEST(SendNodes, QueueOneMessageOnTheChannelOfTheirValueTypes) {
  er::ResourceSet resources;
  resources.insert_typed(NetworkMessages::kResourceKey, NetworkMessages{});
  auto send =
      run_graph(send_doc("robotics/network/send",
                         {sock("to", "i64", 7), sock("x", "f64", 1.5), sock("s", "string", "hi")}),
                resources);
  ASSERT_TRUE(send);
  // The node ran through to its outflow.
  EXPECT_THAT(send->log(), ::testing::ElementsAre("log: \"sent\""));
  auto all = run_graph(
      send_doc("robotics/network/send_all", {sock("x", "f64", 1.5), sock("s", "string", "hi")}),
      resources);
  ASSERT_TRUE(all);
  EXPECT_THAT(all->log(), ::testing::ElementsAre("log: \"sent\""));

  er::PinDataType types[2];
  {
    auto guard = connector_registry().read();
    types[0] = *guard->get().get_type_id("f64");
    types[1] = *guard->get().get_type_id("string");
  }
  auto channel = channel_id(connector_registry(), types);
  ASSERT_TRUE(channel);
  auto queue = resources.read_typed<NetworkMessages>(NetworkMessages::kResourceKey);
  ASSERT_TRUE(queue);
  const std::vector<OutgoingNetworkMessage> expected = {
      {*channel, 7, {Json(1.5), Json("hi")}},
      {*channel, std::nullopt, {Json(1.5), Json("hi")}},
  };
  EXPECT_EQ((*queue)->messages, expected);
}

TEST(SendNodes, WithoutValuesTheChannelIsTheEmptyOne) {
  er::ResourceSet resources;
  resources.insert_typed(NetworkMessages::kResourceKey, NetworkMessages{});
  auto run = run_graph(send_doc("robotics/network/send", {sock("to", "i64", -3)}), resources);
  ASSERT_TRUE(run);
  auto queue = resources.read_typed<NetworkMessages>(NetworkMessages::kResourceKey);
  ASSERT_EQ((*queue)->messages.size(), 1u);
  EXPECT_EQ(hex((*queue)->messages[0].channel), "da39a3ee5e6b4b0d3255bfef95601890");
  EXPECT_EQ((*queue)->messages[0].recipient, std::optional<std::int64_t>(-3));
  EXPECT_TRUE((*queue)->messages[0].data.empty());
}

TEST(SendNodes, WithoutAQueueTheNodeFailsAndTheFlowStops) {
  auto run =
      run_graph(send_doc("robotics/network/send_all", {sock("x", "f64", 1.0)}), er::ResourceSet());
  ASSERT_TRUE(run);
  auto log = run->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], ::testing::StartsWith("node: "));
  EXPECT_THAT(log[0], HasSubstr("resource not found"));
}

// ---- telemetry ----

// A test node with the telemetry node's signature and its runner, standing in for a build
// that found the agent's connector.
class TelemetryStandIn final : public er::NodeDefOf<TelemetryStandIn> {
 public:
  er::Signature signature(const Registry& registry) const override {
    return TelemetryNode().signature(registry);
  }
  Result<er::NodeInstance> build(er::BuildContext& context) const override {
    return er::sync_instance(telemetry_runner(context.registry(), context.input_pin(0).type));
  }
};

TEST(TelemetryNode, RunQueuesTheValueWithItsTypeIndex) {
  Result<SharedRegistry> registry = er::catalogue::default_shared_registry();
  ASSERT_TRUE(registry);
  register_connector_nodes(*registry);
  er::ScalarDataTypeId f64 = 0;
  {
    auto guard = registry->write();
    guard->get().register_node("test/telemetry", std::make_unique<TelemetryStandIn>());
    f64 = std::get<tb::PinConcrete>(*guard->get().get_type_id("f64")).scalar;
  }
  for (bool with_queue : {true, false}) {
    SCOPED_TRACE(with_queue);
    er::ResourceSet resources;
    if (with_queue) resources.insert_typed(TelemetryMessages::kResourceKey, TelemetryMessages{});
    Doc doc;
    doc.node("node", "test/telemetry", {sock("exec", "flow"), sock("v", "f64", 0.25)},
             {sock("next", "flow")});
    doc.start_into("node");
    auto graph = load(doc, resources, *registry);
    ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
    GraphRun run(std::move(*graph));
    run.start();
    auto queue = resources.read_typed<TelemetryMessages>(TelemetryMessages::kResourceKey);
    if (with_queue) {
      EXPECT_THAT(run.log(), ::testing::IsEmpty());
      ASSERT_TRUE(queue);
      EXPECT_EQ((*queue)->messages, (std::vector<OutgoingTelemetryMessage>{{f64, Json(0.25)}}));
    } else {
      queue.reset();
      auto log = run.log();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_THAT(log[0], HasSubstr("resource not found"));
    }
  }
}

// ---- builds that need the agent ----

TEST(AgentOnlyBuilds, FailWithTheMissingServiceOutsideAnAgent) {
  struct Case {
    const char* name;
    Doc doc;
    const char* error;
  };
  std::vector<Case> cases;
  {
    Doc doc;
    doc.node("node", "robotics/telemetry", {sock("exec", "flow"), sock("v", "f64", 1.0)},
             {sock("next", "flow")});
    cases.push_back({"telemetry", doc.start_into("node"), "connector not found"});
  }
  {
    Doc doc;
    doc.node("node", "robotics/network/recv", {}, {sock("exec", "flow"), sock("from", "i64")});
    cases.push_back({"recv", doc, "channel is not available"});
  }
  {
    Doc doc;
    doc.node("node", "event/on_action", {}, {sock("exec", "flow")});
    cases.push_back({"on_action", doc, "channel is not available"});
  }
  {
    Doc doc;
    doc.node("node", "flow/debug_emitter", {sock("hz", "f64", 2.0), sock("e", "boolean", false)},
             {sock("exec", "flow")});
    cases.push_back({"debug_emitter", doc, "channel is not available"});
  }
  {
    Doc doc;
    doc.node("node", "flow/task",
             {sock("exec", "flow"), sock("abort", "flow"), sock("t", "task", "other")},
             {sock("ok", "flow"), sock("fail", "flow")});
    cases.push_back({"task", doc.start_into("node"), "task `other` is not loaded"});
  }
  {
    Doc doc;
    doc.node("node", "flow/task",
             {sock("exec", "flow"), sock("abort", "flow"), sock("t", "task", "")},
             {sock("ok", "flow"), sock("fail", "flow")});
    cases.push_back({"unset task", doc.start_into("node"), "task `` is not loaded"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<er::Graph> graph = load(c.doc, er::ResourceSet());
    ASSERT_FALSE(graph);
    EXPECT_THAT(graph.error().message, HasSubstr(std::string("failed to build node: ") + c.error));
  }
}

TEST(TaskNode, TaskNumbers) {
  struct Case {
    const char* text;
    std::uint64_t number;
  };
  const Case cases[] = {{"42", 42},
                        {"+7", 7},
                        {"0", 0},
                        {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", 0},
                        {"-1", 0},
                        {"4a", 0},
                        {"", 0},
                        {"+", 0},
                        {"++1", 0},
                        {" 1", 0}};
  for (const Case& c : cases) EXPECT_EQ(task_number(c.text), c.number) << c.text;
}

// ---- the debug emitter's constants ----

// A node's constants without a graph around it.
class ConstantsContext final : public er::BuildContext {
 public:
  explicit ConstantsContext(std::vector<Data> constants) {
    for (Data& constant : constants) {
      pins_.push_back(er::BuildInputPin{"pin", er::flow(), std::move(constant)});
    }
  }
  ConstantsContext(Data first, Data second) {
    pins_.push_back(er::BuildInputPin{"Hz", er::flow(), std::move(first)});
    pins_.push_back(er::BuildInputPin{"Error", er::flow(), std::move(second)});
  }
  std::string_view node_id() const override { return "node"; }
  const SharedRegistry& registry() const override { return connector_registry(); }
  std::size_t input_count() const override { return pins_.size(); }
  const er::BuildInputPin& input_pin(std::size_t index) const override { return pins_.at(index); }

 private:
  std::vector<er::BuildInputPin> pins_;
};

TEST(TaskNode, TheConstantMustBeATaskReference) {
  struct Case {
    std::function<std::vector<Data>()> constants;
    const char* failure;
  };
  const Case cases[] = {
      {[] { return std::vector<Data>{}; }, "task definition missing"},
      {[] {
         std::vector<Data> c;
         c.emplace_back();
         return c;
       },
       "task definition missing"},
      {[] {
         std::vector<Data> c;
         c.push_back(Data::make<std::int64_t>(1));
         return c;
       },
       "task definition is not valid"},
      // Outside an agent no project graph is loaded.
      {[] {
         std::vector<Data> c;
         c.push_back(Data::make<TaskId>(TaskId{"7"}));
         return c;
       },
       "task `7` is not loaded"},
      // An unset reference names the empty identifier.
      {[] {
         std::vector<Data> c;
         c.push_back(Data::make<TaskId>(TaskId{}));
         return c;
       },
       "task `` is not loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    ConstantsContext context(c.constants());
    Result<er::NodeInstance> built = TaskNode().build(context);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, c.failure);
  }
}

// A caller graph whose one task node references `name`.
Doc task_caller(const std::string& name) {
  Doc doc;
  doc.node("node", "flow/task",
           {sock("exec", "flow"), sock("abort", "flow"), sock("t", "task", name)},
           {sock("ok", "flow"), sock("fail", "flow")});
  return doc.start_into("node");
}

TEST(TaskNode, TheReferencedGraphIsBuiltWithTheCaller) {
  ProjectGraphs project;
  auto add = [&project](const std::string& name, const Doc& doc) {
    auto canonical = er::canonical_graph_from_json(doc.document());
    ASSERT_TRUE(canonical) << tb::error_fmt(canonical.error());
    project.graphs.emplace(name, std::move(*canonical));
  };
  {
    Doc doc;
    doc.node("entry", "macro/entry", {}, {});
    add("macro", doc);
  }
  {
    Doc doc;
    doc.node("n", "no/type", {}, {});
    add("broken", doc);
  }
  {
    Doc doc;
    doc.node("log", "debug/log/2", {sock("exec", "flow"), sock("v", "string", "hello")},
             {sock("next", "flow")});
    add("plain", doc.start_into("log"));
  }
  add("self", task_caller("self"));
  add("ping", task_caller("pong"));
  add("pong", task_caller("ping"));

  struct Case {
    const char* task;
    const char* error;
  };
  const Case cases[] = {
      {"macro", "cannot load macro as graph"},
      {"broken", "unknown node type: no/type"},
      {"self", "circular dependency detected: self -> self"},
      {"ping", "circular dependency detected: ping -> pong -> ping"},
  };
  er::ResourceSet resources;
  resources.insert_typed(ProjectGraphs::kResourceKey, std::move(project));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    Result<er::Graph> graph = load(task_caller(c.task), resources);
    ASSERT_FALSE(graph);
    EXPECT_THAT(graph.error().message, HasSubstr(std::string("failed to build node: ")));
    EXPECT_THAT(graph.error().message, HasSubstr(c.error));
  }
  // A graph that builds becomes the task node's sub-task.
  Result<er::Graph> plain = load(task_caller("plain"), resources);
  EXPECT_TRUE(plain) << (plain ? "" : tb::error_fmt(plain.error()));
}

TEST(AgentOnlyBuilds, OutsideTheGraphBuilderTheFirstMissingServiceIsReported) {
  struct Case {
    const char* name;
    std::function<Result<er::NodeInstance>(er::BuildContext&)> build;
    const char* error;
  };
  const Case cases[] = {
      {"debug_emitter", [](er::BuildContext& c) { return DebugEmitterNode().build(c); },
       "channel is not available"},
      {"on_action", [](er::BuildContext& c) { return OnActionNode().build(c); },
       "channel is not available"},
      {"recv", [](er::BuildContext& c) { return RecvNode().build(c); }, "channel is not available"},
      {"telemetry", [](er::BuildContext& c) { return TelemetryNode().build(c); },
       "connector not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConstantsContext context(Data::make<double>(2.0), Data::make<bool>(false));
    Result<er::NodeInstance> built = c.build(context);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, c.error);
  }
}

TEST(DebugEmitter, ConstantsAreChecked) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::function<Data()> hz;
    std::function<Data()> error;
    const char* failure;  // null: accepted
    Duration period;
  };
  auto f = [](double v) { return [v] { return Data::make<double>(v); }; };
  auto b = [](bool v) { return [v] { return Data::make<bool>(v); }; };
  auto none = [] { return Data(); };
  const std::vector<Case> cases = {
      {f(2.0), b(true), nullptr, Duration{0, 500'000'000}},
      {f(0.25), b(false), nullptr, Duration{4, 0}},
      // A period of zero would beat in a busy loop: refused.
      {f(inf), b(false), "invalid frequency inf: too high for a period of at least 1 ns", {}},
      {f(3e12),
       b(false),
       "invalid frequency 3000000000000.0: too high for a period of at least 1 ns",
       {}},
      {f(0.0), b(false), "invalid frequency, must be > 0", {}},
      {f(-1.0), b(false), "invalid frequency, must be > 0", {}},
      {f(nan), b(false), "invalid frequency, must be > 0", {}},
      {none, b(false), "`Frequency` missing", {}},
      {[] { return Data::make<std::int64_t>(2); }, b(false), "`Frequency` is not a float", {}},
      {f(1.0), none, "`Error` missing", {}},
      {f(1.0), f(1.0), "`Error` is not a bool", {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ConstantsContext context(cases[i].hz(), cases[i].error());
    Result<EmitterSettings> settings = emitter_settings(context);
    if (cases[i].failure) {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().message, cases[i].failure);
    } else {
      ASSERT_TRUE(settings) << settings.error().message;
      EXPECT_EQ(settings->period, cases[i].period);
    }
  }
}

// ---- durations and the delay node ----

TEST(Durations, FromFloatSeconds) {
  const char* negative = "cannot convert float seconds to Duration: value is negative";
  const char* too_big = "cannot convert float seconds to Duration: value is either too big or NaN";
  struct Case {
    double seconds;
    const char* failure;
    Duration expected;
  };
  const Case cases[] = {
      {0.0, nullptr, {0, 0}},
      {0.5, nullptr, {0, 500'000'000}},
      {1.0000000004, nullptr, {1, 0}},
      {1.0000000006, nullptr, {1, 1}},
      {0.9999999996, nullptr, {1, 0}},
      {18446744073709549568.0, nullptr, {18446744073709549568ull, 0}},
      {-1.0, negative, {}},
      {-std::numeric_limits<double>::infinity(), negative, {}},
      {std::numeric_limits<double>::quiet_NaN(), too_big, {}},
      {18446744073709551616.0, too_big, {}},
      {std::numeric_limits<double>::infinity(), too_big, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Result<Duration> d = duration_from_secs_f64(c.seconds);
    if (c.failure) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message, c.failure);
    } else {
      ASSERT_TRUE(d) << d.error().message;
      EXPECT_EQ(*d, c.expected);
    }
  }
}

Doc delay_doc(Json seconds) {
  Doc doc;
  doc.node("delay", "time/delay", {sock("exec", "flow"), sock("d", "f64", std::move(seconds))},
           {sock("next", "flow")});
  doc.log_after("log", "delay", "next", "done");
  return doc.start_into("delay");
}

// Polls the one pending wait of the run; none while it is still waiting.
std::optional<er::AsyncCompletion> poll_wait(GraphRun& run) {
  if (run.state.pending_async.size() != 1) {
    ADD_FAILURE() << "pending waits: " << run.state.pending_async.size();
    return std::nullopt;
  }
  return er::async::poll_once(run.state.pending_async[0].future);
}

TEST(DelayNode, ContinuesOnceTheAgentTimeHasPassed) {
  auto driver = std::make_shared<FakeDriver>();
  driver->current = Duration{10, 0};
  er::ResourceSet resources;
  resources.insert_typed(TimeResource::kResourceKey, TimeResource{driver});
  auto run = run_graph(delay_doc(0.5), resources);
  ASSERT_TRUE(run);
  EXPECT_THAT(run->log(), ::testing::IsEmpty());

  EXPECT_FALSE(poll_wait(*run));
  EXPECT_EQ(driver->sleeps, 1u);
  driver->advance(Duration{10, 499'999'999});
  EXPECT_FALSE(poll_wait(*run));
  EXPECT_EQ(driver->sleeps, 1u);  // the timer is registered once
  driver->advance(Duration{11, 0});
  std::optional<er::AsyncCompletion> done = poll_wait(*run);
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->error) << done->error->message;
  // The wait moves the driver to its own deadline.
  EXPECT_EQ(driver->advanced.back(), (Duration{10, 500'000'000}));

  const er::NodeKey node = run->state.pending_async[0].node;
  run->state.pending_async.clear();
  auto ran = er::Runner::run_event(run->graph, run->state, node, std::move(*done));
  ASSERT_TRUE(ran) << tb::error_fmt(ran.error());
  EXPECT_THAT(run->log(), ::testing::ElementsAre("log: \"done\""));
}

TEST(DelayNode, FailuresAtTheFirstPoll) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  const char* overflow = "overflow when adding durations";
  struct Case {
    Json seconds;
    bool with_driver;
    const char* failure;  // null: the wait is registered
    Duration now = {};
  };
  const Case cases[] = {
      {-1.0, true, "cannot convert float seconds to Duration: value is negative"},
      {1e30, true, "cannot convert float seconds to Duration: value is either too big or NaN"},
      {0.5, false, "resource not found"},
      // Deadlines the agent's clock cannot hold are refused instead of stopping the driver.
      {1.8e19, true, overflow, {1'000'000'000'000'000'000u, 0}},
      {5.0, true, overflow, {kLast - 1, 0}},
      {0.5, true, overflow, {kLast, 600'000'000}},
      {0.5, true, nullptr, {kLast - 1, 600'000'000}},
      {1.0, true, nullptr, {kLast - 1, 999'999'999}},
      {0.4, true, nullptr, {kLast, 500'000'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds.dump() + " at " + std::to_string(c.now.secs));
    auto driver = std::make_shared<FakeDriver>();
    driver->current = c.now;
    er::ResourceSet resources;
    if (c.with_driver) resources.insert_typed(TimeResource::kResourceKey, TimeResource{driver});
    auto run = run_graph(delay_doc(c.seconds), resources);
    ASSERT_TRUE(run);
    std::optional<er::AsyncCompletion> done = poll_wait(*run);
    if (c.failure == nullptr) {
      EXPECT_FALSE(done);
      EXPECT_EQ(driver->sleeps, 1u);
      continue;
    }
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->error);
    EXPECT_EQ(done->error->message, c.failure);
    EXPECT_EQ(driver->sleeps, 0u);
  }
}

}  // namespace
}  // namespace exec_graph_connector::nodes
