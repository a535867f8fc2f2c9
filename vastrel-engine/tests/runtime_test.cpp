// Runtime, connector on a local project folder, agents created and ticked, event emitters
// driving an event graph, commands and telemetry, all through the binding.
#include <gtest/gtest.h>

#if VASTREL_ENGINE_HAS_AGENTS && VASTREL_ENGINE_HAS_EVENT_EMITTERS

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_support.hpp"

using namespace vastrel_engine;
using namespace std::chrono_literals;
using binding_test::edge_json;
using binding_test::graph_json;
using binding_test::node_json;

namespace {

struct Observed {
  double value = 0;
  int runs = 0;
};

// A project folder with one main graph: emitter(exec, x) -> sink(exec, value).
struct ProjectFolder {
  std::filesystem::path folder;
  std::filesystem::path main;

  ProjectFolder() {
    folder = std::filesystem::temp_directory_path() /
             ("vastrel_binding_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
    main = folder / "main.json";
    write_graph(main, "test/emitter");
    write_graph(folder / "failing.json", "test/failing_emitter");
    write_graph(folder / "throwing.json", "test/throwing_emitter");
  }
  static void write_graph(const std::filesystem::path& file, const std::string& emitter) {
    std::ofstream(file) << graph_json({
        node_json("emit", emitter, {}, {{"exec", "flow", ""}, {"x", "f64", ""}}),
        node_json("sink", "test/sink", {{"exec", "flow", ""}, {"value", "f64", ""}}, {}),
        edge_json("emit", "exec", "sink", "exec"),
        edge_json("emit", "x", "sink", "value"),
    });
  }
  ~ProjectFolder() { std::filesystem::remove_all(folder); }
};

std::atomic<int> task_releases{0};
std::atomic<int> handler_releases{0};

// The emitter sends one event with 2.5 when first polled and then finishes.
EngineResult<TaskBody> emitter_builder(BuildContextView&, EventEmitter emitter) {
  return TaskBody(
      [emitter = std::move(emitter),
       token = binding_test::counted_token(task_releases)](const TaskWaker& waker) -> TaskPoll {
        TaskWaker copy = waker;  // copies share one engine waker
        copy.wake_by_ref();
        return emitter.send({Data::from_float(2.5)});
      });
}

Registry simulator_registry() {
  Registry registry = Registry::init();
  auto emitter = registry.register_node({"test/emitter",
                                         [](NodeTypeDescription& node) -> EngineResult<void> {
                                           node.add_output(*node.type_id("flow"), "exec", "");
                                           node.add_output(*node.type_id("f64"), "x", "");
                                           return {};
                                         },
                                         EmitterBuilder(emitter_builder)});
  EXPECT_TRUE(emitter) << emitter.error();
  auto sink = registry.register_node(
      {"test/sink",
       [](NodeTypeDescription& node) -> EngineResult<void> {
         node.add_input(*node.type_id("flow"), "exec", "");
         node.add_input(*node.type_id("f64"), "value", "");
         return {};
       },
       Builder([](BuildContextView&) -> EngineResult<Runner> {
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
       })});
  EXPECT_TRUE(sink) << sink.error();
  return registry;
}

// Polls a completion the way a frame loop would, with an upper bound.
template <class T>
EngineResult<T> poll_until_done(Completion<T>& completion) {
  for (int i = 0; i < 1000; ++i) {
    if (auto outcome = completion.try_take()) return *std::move(outcome);
    std::this_thread::sleep_for(10ms);
  }
  return std::unexpected(EngineError::from_message("no answer within 10 s"));
}

struct RuntimeTest : ::testing::Test {
  ProjectFolder project;
  std::optional<AsyncRuntime> runtime = AsyncRuntime::create();

  Connector connect() {
    auto outcome = Connector::init(*runtime, project.main.string()).wait_for(10s);
    if (!outcome) ADD_FAILURE() << "connector: no answer within 10 s";
    if (!*outcome) ADD_FAILURE() << "connector: " << outcome->error();
    return **std::move(outcome);
  }
};

}  // namespace

TEST(DurationTest, MicrosecondsTruncate) {
  EXPECT_EQ(duration_to_micros(1500ms), 1500000u);
  EXPECT_EQ(duration_to_micros(15600us), 15600u);
  EXPECT_EQ(duration_to_micros(999ns), 0u);
  EXPECT_EQ(duration_to_micros(std::chrono::seconds(3) + 1999ns), 3000001u);
}

TEST_F(RuntimeTest, ConnectorOnALocalProject) {
  const Connector connector = connect();
  EXPECT_EQ(connector.state(), ConnectorState::Disconnected);
  {
    const Connector copy = connector;  // dropping a copy leaves the other usable
  }
  connector.disconnect();
  connector.reconnect();
  EXPECT_EQ(connector.state(), ConnectorState::Disconnected);

  auto refused = Connector::init(*runtime, (project.folder / "main.txt").string()).wait();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_engine());
  EXPECT_NE(refused.error().message().find("invalid extension"), std::string::npos);

  auto nul = Connector::init(*runtime, std::string("a\0.json", 7)).try_take();
  ASSERT_TRUE(nul && !*nul);
  EXPECT_EQ(nul->error().display(), "nul byte found in provided data at position: 1");
}

TEST_F(RuntimeTest, AgentsTickAndEmittersDriveTheEventGraph) {
  task_releases = 0;
  const Connector connector = connect();
  const Registry registry = simulator_registry();

  // Created by blocking on the outcome (as a worker task would) and by polling it (as the
  // frame loop does).
  auto first = Agent::init({.connector = connector, .registry = registry, .id = 1}).wait();
  ASSERT_TRUE(first) << first.error();
  auto pending = Agent::init({.connector = connector, .registry = registry, .id = 2});
  auto second = poll_until_done(pending);
  ASSERT_TRUE(second) << second.error();

  for (Agent* agent : {&*first, &*second}) {
    agent->graph_state().resource_set().insert(Observed{});
    EXPECT_TRUE(agent->graph().registry().type_id("f64"));
    for (int step = 1; step <= 3; ++step) {
      const auto ticked = agent->execute_tick(step * 15625us, 15625us);
      ASSERT_TRUE(ticked) << ticked.error();
    }
    auto observed = agent->graph_state().resource_set().read<Observed>();
    ASSERT_TRUE(observed && observed->has_value());
    EXPECT_EQ((**observed)->value, 2.5);
    EXPECT_EQ((**observed)->runs, 1);
  }
  // Each emitter task went once it had finished.
  EXPECT_EQ(task_releases, 2);

  auto duplicate = Agent::init({.connector = connector, .registry = registry, .id = 1}).wait();
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().message().find("agent 1 already exists"), std::string::npos)
      << duplicate.error();
}

TEST_F(RuntimeTest, FailingEmitterTasksFailTheTick) {
  const Connector connector = connect();
  const Registry registry = simulator_registry();
  std::uint64_t id = 10;
  for (const char* graph : {"failing", "throwing"}) {
    auto agent =
        Agent::init({.connector = connector, .registry = registry, .id = ++id, .graph = graph})
            .wait();
    ASSERT_TRUE(agent) << agent.error();
    const auto ticked = agent->execute_tick(0s, 15625us);
    ASSERT_FALSE(ticked) << graph;
    const std::string expected =
        std::string(graph) == "failing" ? "emitter gave up" : "emitter threw";
    EXPECT_NE(ticked.error().display().find(expected), std::string::npos) << ticked.error();
    // The agent stays usable.
    EXPECT_TRUE(agent->execute_tick(15625us, 15625us)) << graph;
  }
}

TEST_F(RuntimeTest, CommandsTelemetryAndErrors) {
  handler_releases = 0;
  const Connector connector = connect();
  const Registry registry = simulator_registry();
  {
    auto agent = Agent::init({.connector = connector, .registry = registry, .id = 7}).wait();
    ASSERT_TRUE(agent) << agent.error();

    const FfiDataType text = *registry.type_id("string");
    // Each handler holds a token of its own.
    const auto handler = [] {
      return [token = binding_test::counted_token(handler_releases)](
                 DataRef payload) -> EngineResult<void> {
        if (!payload.get_string()) return std::unexpected(EngineError::from_message("not text"));
        return {};
      };
    };
    ASSERT_TRUE(agent->register_command("sim_command", text, handler()));
    EXPECT_FALSE(agent->register_command(std::string("a\0b", 3), text, handler()));
    EXPECT_FALSE(agent->register_command("bad", 1ull << 40, handler()));
    EXPECT_EQ(handler_releases, 2);  // the refused ones, at once

    EXPECT_EQ(agent->register_telemetry("no such type").error().display(), "type not registered");
    ASSERT_TRUE(agent->register_telemetry("f64"));
    EXPECT_FALSE(agent->register_telemetry("f64"));  // registered twice
    EXPECT_TRUE(agent->send_telemetry(1s, *registry.type_id("f64"), Data::from_float(1.0)));
    const auto unregistered =
        agent->send_telemetry(1s, *registry.type_id("boolean"), Data::from_boolean(true));
    ASSERT_FALSE(unregistered);
    EXPECT_NE(unregistered.error().message().find("telemetry type not registered"),
              std::string::npos);

    EXPECT_TRUE(agent->send_error(2s, EngineError::from_message("motor stalled")));
    set_engine_error("engine side");
    EXPECT_TRUE(agent->send_error(2s, last_engine_error()));
    EXPECT_EQ(handler_releases, 2);
  }
  // The agent went, and with it the handler it held.
  EXPECT_EQ(handler_releases, 3);
}

TEST_F(RuntimeTest, AnAnswerNobodyWaitsForIsDropped) {
  const Connector connector = connect();
  const Registry registry = simulator_registry();
  { auto abandoned = Agent::init({.connector = connector, .registry = registry, .id = 3}); }
  // The abandoned agent is released when it arrives; its identifier is free again.
  EngineResult<Agent> again = std::unexpected(EngineError::from_message("not tried"));
  for (int i = 0; i < 100; ++i) {
    again = Agent::init({.connector = connector, .registry = registry, .id = 3}).wait();
    if (again) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again) << again.error();
}

#endif
