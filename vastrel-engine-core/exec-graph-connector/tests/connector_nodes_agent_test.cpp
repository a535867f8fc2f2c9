// The connector's nodes inside agents ticked with simulated time: messages between agents,
// telemetry, delays, random values from a fixed seed, user actions and the debug emitter.
// What the graphs log reaches the test through the connector's back end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "agent_test_support.hpp"
#include "exec_graph_connector/agent.hpp"
#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/nodes/network.hpp"
#include "exec_graph_connector/nodes/rand.hpp"
#include "exec_graph_connector/project.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "remote_test_server.hpp"

namespace exec_graph_connector {
namespace {

namespace er = exec_graph_runner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using agent_test_support::ms;

// Keeps what agents send to the hub.
class RecordingBackend final : public ConnectorBackend {
 public:
  struct Record {
    std::mutex mu;
    std::vector<std::pair<std::int64_t, std::string>> debug;
    std::vector<std::pair<std::int64_t, std::string>> telemetry_types;
    std::vector<std::pair<std::int64_t, Json>> telemetry;
  };
  explicit RecordingBackend(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  Result<void> register_command(std::int64_t, std::string, SharedRegistry, PinDataType,
                                std::unique_ptr<CommandHandler>) override {
    return {};
  }
  Result<void> register_telemetry(std::int64_t agent, ScalarDataTypeId, std::string name) override {
    std::lock_guard lock(record_->mu);
    record_->telemetry_types.emplace_back(agent, std::move(name));
    return {};
  }
  Result<void> send_telemetry(std::uint64_t, std::int64_t agent, ScalarDataTypeId,
                              Json value) override {
    std::lock_guard lock(record_->mu);
    record_->telemetry.emplace_back(agent, std::move(value));
    return {};
  }
  Result<void> send_debug_message(std::int64_t agent, std::uint64_t, std::string text, StackTrace,
                                  bool) override {
    std::lock_guard lock(record_->mu);
    record_->debug.emplace_back(agent, std::move(text));
    return {};
  }
  Result<void> accept_agent_list(std::vector<std::int64_t>) override { return {}; }
  void disconnect() override {}
  void reconnect() override {}
  void agent_connected(std::int64_t) override {}
  void agent_disconnected(std::int64_t) override {}
  void announce_telemetry_types(std::int64_t) override {}

 private:
  std::shared_ptr<Record> record_;
};

// Node and edge texts of graph documents.
std::string node(const std::string& id, const std::string& type, const std::string& inputs,
                 const std::string& outputs) {
  return R"({"NodeAdd":{"id":")" + id + R"(","type":")" + type +
         R"(","position":[0,0],"inputs":[)" + inputs + R"(],"outputs":[)" + outputs + "]}}";
}
std::string pin(const std::string& id, const std::string& type, const std::string& value = "") {
  return R"({"id":")" + id + R"(","label":")" + id + R"(","valueType":")" + type + "\"" +
         (value.empty() ? "" : R"(,"value":)" + value) + "}";
}
std::string edge(const std::string& s, const std::string& sp, const std::string& t,
                 const std::string& tp) {
  return R"({"ConnectionAdd":{"source":")" + s + R"(","sourceHandle":")" + sp + R"(","target":")" +
         t + R"(","targetHandle":")" + tp + "\"}}";
}
std::string graph(const std::vector<std::string>& operations) {
  std::string out = R"({"vastrelVersion":"0.6.0","operations":[)";
  for (std::size_t i = 0; i < operations.size(); ++i) out += (i ? "," : "") + operations[i];
  return out + "]}";
}
// A "debug/log/2" of `type` named `id`, entered through its inflow "f".
std::string log_node(const std::string& id, const std::string& type) {
  return node(id, "debug/log/2", pin("f", "flow") + "," + pin("v", type), pin("n", "flow"));
}

// recv(f64, string) -> log its sender, then its text.
std::vector<std::string> receiver_ops() {
  return {node("recv", "robotics/network/recv", "",
               pin("f", "flow") + "," + pin("from", "i64") + "," + pin("x", "f64") + "," +
                   pin("s", "string")),
          log_node("log_from", "i64"),
          log_node("log_s", "string"),
          edge("recv", "f", "log_from", "f"),
          edge("recv", "from", "log_from", "v"),
          edge("log_from", "n", "log_s", "f"),
          edge("recv", "s", "log_s", "v")};
}

class AgentNodes : public ::testing::Test {
 protected:
  AgentNodes() : runtime_(async::Runtime::multi_thread(2)) {
    auto registry = new_connector_registry();
    EXPECT_TRUE(registry);
    registry_ = *registry;
  }

  void add_graph(const std::string& id, const std::string& document) {
    auto loaded = exec_graph_toolbox::load_graph_json(document);
    ASSERT_TRUE(loaded) << loaded.error().message;
    project_.graphs.emplace(id, std::move(*loaded));
  }

  std::unique_ptr<Agent> create(std::int64_t id, const std::string& graph_id) {
    if (!connector_) {
      project_.main_graph_id = graph_id;
      connector_ = std::make_shared<Connector>(runtime_.handle(), project_,
                                               std::make_unique<RecordingBackend>(record_));
    }
    auto made = runtime_.block_on(Agent::create(connector_, id, graph_id, registry_, std::nullopt));
    EXPECT_TRUE(made && *made) << (made && !*made ? (*made).error().message : "");
    return made && *made ? std::move(**made) : nullptr;
  }

  std::vector<std::string> logged(std::int64_t agent) {
    std::lock_guard lock(record_->mu);
    std::vector<std::string> out;
    for (const auto& [id, text] : record_->debug)
      if (id == agent) out.push_back(text);
    return out;
  }

  async::Runtime runtime_;
  SharedRegistry registry_;
  ProjectInfo project_;
  SharedConnector connector_;
  std::shared_ptr<RecordingBackend::Record> record_ = std::make_shared<RecordingBackend::Record>();
};

// Ticks every agent in turn over the same window, `count` times from `start`.
void tick_all(const std::vector<Agent*>& agents, std::uint64_t start_ms, int count,
              std::uint64_t step_ms = 100) {
  for (int i = 0; i < count; ++i) {
    for (Agent* agent : agents) {
      auto ticked = agent->execute_tick(ms(start_ms + i * step_ms), ms(step_ms));
      ASSERT_TRUE(ticked) << ticked.error().message;
    }
  }
}

TEST_F(AgentNodes, MessagesReachTheirRecipientOrEveryAgent) {
  std::vector<std::string> sender = receiver_ops();
  sender.insert(
      sender.end(),
      {node("start", "event/on_start", "", pin("f", "flow")),
       node("to_two", "robotics/network/send",
            pin("f", "flow") + "," + pin("to", "i64", "2") + "," + pin("x", "f64", "1.5") + "," +
                pin("s", "string", "\"for two\""),
            pin("n", "flow")),
       node("to_all", "robotics/network/send_all",
            pin("f", "flow") + "," + pin("x", "f64", "2.5") + "," +
                pin("s", "string", "\"for all\""),
            pin("n", "flow")),
       // Other types: another channel, which nobody receives.
       node("other", "robotics/network/send_all",
            pin("f", "flow") + "," + pin("s", "string", "\"lost\"") + "," + pin("x", "f64", "0.5"),
            pin("n", "flow")),
       edge("start", "f", "to_two", "f"), edge("to_two", "n", "to_all", "f"),
       edge("to_all", "n", "other", "f")});
  add_graph("receiver", graph(receiver_ops()));
  add_graph("sender", graph(sender));
  auto two = create(2, "receiver");
  auto three = create(3, "receiver");
  ASSERT_TRUE(two && three);
  tick_all({two.get(), three.get()}, 0, 1);  // the receivers subscribe
  auto one = create(1, "sender");
  ASSERT_TRUE(one);
  tick_all({one.get(), two.get(), three.get()}, 100, 4);

  EXPECT_THAT(logged(2), ElementsAre(HasSubstr("1"), HasSubstr("for two"), HasSubstr("1"),
                                     HasSubstr("for all")));
  EXPECT_THAT(logged(3), ElementsAre(HasSubstr("1"), HasSubstr("for all")));
  // The sender receives its own message to all, not the one to agent 2.
  EXPECT_THAT(logged(1), ElementsAre(HasSubstr("1"), HasSubstr("for all")));
}

TEST_F(AgentNodes, AReceiverThatFellBehindLogsTheLossAndGoesOn) {
  add_graph("receiver", graph(receiver_ops()));
  auto two = create(2, "receiver");
  ASSERT_TRUE(two);
  tick_all({two.get()}, 0, 1);
  std::vector<er::PinDataType> types;
  {
    auto guard = registry_.read();
    types = {*guard->get().get_type_id("f64"), *guard->get().get_type_id("string")};
  }
  auto channel = nodes::channel_id(registry_, types);
  ASSERT_TRUE(channel);
  remote_test::LogCapture logs;
  for (int i = 0; i < 70; ++i) {
    connector_->publish({*channel, std::nullopt, {Json(1.0), Json("m" + std::to_string(i))}}, 9);
  }
  tick_all({two.get()}, 100, 3);
  EXPECT_TRUE(
      logs.has("exec_graph_connector::nodes::network|network receiver of agent 2 fell "
               "behind: 6 messages lost"));
  const std::vector<std::string> texts = logged(2);
  ASSERT_EQ(texts.size(), 2u * 64);
  EXPECT_THAT(texts[1], HasSubstr("m6"));
  EXPECT_THAT(texts.back(), HasSubstr("m69"));
  // A message that does not decode fails the node (and so the tick that runs it); the
  // receiver goes on.
  connector_->publish({*channel, std::nullopt, {Json("not a float"), Json("x")}}, 9);
  connector_->publish({*channel, std::nullopt, {Json(1.0), Json("after")}}, 9);
  std::vector<std::string> failures;
  for (std::uint64_t t = 400; t < 800; t += 100) {
    auto ticked = two->execute_tick(ms(t), ms(100));
    if (!ticked) failures.push_back(ticked.error().message);
  }
  EXPECT_THAT(failures, ElementsAre(HasSubstr("invalid type: string \"not a float\"")));
  EXPECT_THAT(logged(2).back(), HasSubstr("after"));
}

TEST_F(AgentNodes, TelemetryIsRegisteredAtBuildAndSentByTheTick) {
  add_graph("telemetry",
            graph({node("start", "event/on_start", "", pin("f", "flow")),
                   node("t1", "robotics/telemetry", pin("f", "flow") + "," + pin("v", "f64", "4.5"),
                        pin("n", "flow")),
                   node("t2", "robotics/telemetry", pin("f", "flow") + "," + pin("v", "f64", "5.5"),
                        pin("n", "flow")),
                   edge("start", "f", "t1", "f"), edge("t1", "n", "t2", "f")}));
  auto agent = create(4, "telemetry");
  ASSERT_TRUE(agent);
  {
    std::lock_guard lock(record_->mu);
    EXPECT_EQ(record_->telemetry_types,
              (std::vector<std::pair<std::int64_t, std::string>>{{4, "f64"}, {4, "f64"}}));
    EXPECT_TRUE(record_->telemetry.empty()) << "queued until a tick";
  }
  tick_all({agent.get()}, 0, 1);
  std::lock_guard lock(record_->mu);
  EXPECT_EQ(record_->telemetry,
            (std::vector<std::pair<std::int64_t, Json>>{{4, Json(4.5)}, {4, Json(5.5)}}));
}

TEST_F(AgentNodes, ADelayContinuesAtTheTickThatReachesItsDeadline) {
  add_graph("delay",
            graph({node("start", "event/on_start", "", pin("f", "flow")),
                   node("wait", "time/delay", pin("f", "flow") + "," + pin("d", "f64", "0.45"),
                        pin("n", "flow")),
                   log_node("log", "string"), edge("start", "f", "wait", "f"),
                   edge("wait", "n", "log", "f")}));
  auto agent = create(5, "delay");
  ASSERT_TRUE(agent);
  tick_all({agent.get()}, 0, 4);  // up to 0.4 s
  EXPECT_TRUE(logged(5).empty());
  // The window [0.4, 0.5] holds 0.45: the wait ends there and the flow goes on with the
  // agent's next step.
  tick_all({agent.get()}, 400, 2);
  EXPECT_EQ(logged(5).size(), 1u);
  tick_all({agent.get()}, 600, 5);
  EXPECT_EQ(logged(5).size(), 1u);
}

TEST_F(AgentNodes, RandomValuesRepeatForTheSameSeed) {
  add_graph(
      "random",
      graph({node("tick", "event/on_tick", "", pin("f", "flow") + "," + pin("d", "f64")),
             node("int", "random/integer",
                  pin("min", "i64", "0") + "," + pin("max", "i64", "1000000"), pin("v", "i64")),
             log_node("log", "i64"), edge("tick", "f", "log", "f"), edge("int", "v", "log", "v")}));
  std::vector<std::vector<std::string>> runs;
  for (std::int64_t id : {6, 7}) {
    auto agent = create(id, "random");
    ASSERT_TRUE(agent);
    auto state = agent->state();
    ASSERT_TRUE(state);
    (*state)->state->resources.insert_typed(nodes::GraphRng::kResourceKey, nodes::GraphRng{42});
    tick_all({agent.get()}, 0, 5);
    runs.push_back(logged(id));
  }
  ASSERT_EQ(runs[0].size(), 5u);
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_NE(runs[0][0], runs[0][1]);
}

TEST_F(AgentNodes, UserActionsFireTheirNodeOncePerWake) {
  add_graph("action", graph({node("press", "event/on_action", "", pin("f", "flow")),
                             log_node("log", "string"), edge("press", "f", "log", "f")}));
  auto agent = create(8, "action");
  ASSERT_TRUE(agent);
  tick_all({agent.get()}, 0, 1);  // the action is registered at the task's first poll
  EXPECT_FALSE(connector_->signal_action("nobody"));
  ASSERT_TRUE(connector_->signal_action("press"));
  ASSERT_TRUE(connector_->signal_action("press"));
  tick_all({agent.get()}, 100, 2);
  EXPECT_EQ(logged(8).size(), 1u) << "two changes before the task woke count once";
  ASSERT_TRUE(connector_->signal_action("press"));
  tick_all({agent.get()}, 300, 2);
  EXPECT_EQ(logged(8).size(), 2u);
}

TEST_F(AgentNodes, TheDebugEmitterBeatsOnWallClockTime) {
  add_graph("emitter", graph({node("beat", "flow/debug_emitter",
                                   pin("hz", "f64", "50.0") + "," + pin("e", "boolean", "false"),
                                   pin("f", "flow")),
                              log_node("log", "string"), edge("beat", "f", "log", "f")}));
  auto agent = create(9, "emitter");
  ASSERT_TRUE(agent);
  // Simulated time stands still; the beats come every 20 ms of wall-clock time.
  for (int i = 0; i < 100 && logged(9).size() < 3; ++i) {
    ASSERT_TRUE(agent->execute_tick(ms(0), ms(0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(logged(9).size(), 3u);
}

TEST_F(AgentNodes, AnErrorEmitterFailsItsNodeAtEachBeat) {
  add_graph("emitter", graph({node("beat", "flow/debug_emitter",
                                   pin("hz", "f64", "50.0") + "," + pin("e", "boolean", "true"),
                                   pin("f", "flow"))}));
  auto agent = create(10, "emitter");
  ASSERT_TRUE(agent);
  std::optional<std::string> failure;
  for (int i = 0; i < 100 && !failure; ++i) {
    auto ticked = agent->execute_tick(ms(0), ms(0));
    if (!ticked) failure = ticked.error().message;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(failure);
  EXPECT_THAT(*failure, HasSubstr("Error at "));
}

TEST_F(AgentNodes, ATimerWithAZeroPeriodIsRefused) {
  add_graph("timer",
            graph({node("timer", "event/on_timer", pin("hz", "f64", "1e300"), pin("f", "flow")),
                   log_node("log", "string"), edge("timer", "f", "log", "f")}));
  project_.main_graph_id = "timer";
  connector_ = std::make_shared<Connector>(runtime_.handle(), project_,
                                           std::make_unique<RecordingBackend>(record_));
  auto made = runtime_.block_on(Agent::create(connector_, 11, "timer", registry_, std::nullopt));
  ASSERT_TRUE(made);
  ASSERT_FALSE(*made);
  EXPECT_THAT((*made).error().message, HasSubstr("too high for a period of at least 1 ns"));
}

}  // namespace
}  // namespace exec_graph_connector
