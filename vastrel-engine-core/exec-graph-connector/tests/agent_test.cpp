// The agent's time driver, project references and loading, the connector's channels, and
// the task loop run on its own with host tasks woken from other threads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_test_support.hpp"
#include "exec_graph_connector/agent_task.hpp"
#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/ffi_error.hpp"
#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_connector/nodes/network.hpp"
#include "exec_graph_connector/project.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_connector/time_driver.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_toolbox/load_graph.hpp"

namespace {

namespace ec = exec_graph_connector;
namespace async = exec_graph_runner::async;
namespace fs = std::filesystem;
using ec::Duration;
using testing::HasSubstr;

using agent_test_support::ms;

// ---- time driver ----

TEST(TimeDriver, SimulatedTimersFireWhenTheTimeSetReachesThem) {
  auto driver = ec::TimeDriver::create();
  EXPECT_EQ(driver->now(), Duration{});
  auto sleep = driver->sleep(ms(300));
  auto zero = driver->sleep(Duration{});
  EXPECT_FALSE(async::poll_once(zero));  // fires only at the next advance
  driver->advance(ms(0));
  EXPECT_EQ(async::poll_once(zero)->value(), Duration{});
  driver->advance(ms(299));
  EXPECT_FALSE(async::poll_once(sleep));
  driver->advance(ms(300));
  EXPECT_EQ(async::poll_once(sleep)->value(), ms(300));
  // Going back fires nothing new and recalls nothing.
  driver->advance(ms(100));
  EXPECT_EQ(driver->now(), ms(100));
}

TEST(TimeDriver, PeriodicTimersKeepAtMost64UndeliveredTicks) {
  auto driver = ec::TimeDriver::create();
  auto ticks = driver->interval(ms(10));
  driver->advance(ms(1000));
  std::vector<Duration> got;
  while (auto tick = ticks.try_recv()) got.push_back(*tick);
  ASSERT_EQ(got.size(), ec::kIntervalCapacity);
  EXPECT_EQ(got.front(), ms(10));
  EXPECT_EQ(got.back(), ms(640));
  // Dropped ticks are skipped, not replayed: the next one is the first after the reading.
  driver->advance(ms(1010));
  EXPECT_EQ(ticks.try_recv().value(), ms(1010));
}

TEST(TimeDriver, NothingFiresWhilePaused) {
  auto driver = ec::TimeDriver::create();
  auto sleep = driver->sleep(ms(100));
  driver->pause();
  driver->advance(ms(500));
  EXPECT_EQ(driver->now(), ms(500));
  EXPECT_FALSE(async::poll_once(sleep));
  driver->resume();
  driver->advance(ms(500));
  EXPECT_EQ(async::poll_once(sleep)->value(), ms(100));
}

// Reaching a time the clock already reads must still fire what became due meanwhile.
TEST(TimeDriver, AdvancingToTheTimeAlreadyReachedFiresWhatBecameDue) {
  struct Case {
    const char* name;
    bool pause_first;
  };
  for (const Case& c : {Case{"zero sleep", false}, Case{"zero sleep while paused", true}}) {
    SCOPED_TRACE(c.name);
    auto driver = ec::TimeDriver::create();
    driver->advance(ms(5));
    EXPECT_EQ(driver->now(), ms(5));
    if (c.pause_first) driver->pause();
    auto zero = driver->sleep(Duration{});
    driver->advance(ms(5));
    if (c.pause_first) {
      EXPECT_FALSE(async::poll_once(zero));
      driver->resume();
      driver->advance(ms(5));
    }
    EXPECT_EQ(async::poll_once(zero)->value(), ms(5));
    // With nothing left to fire the clock still moves, back and forth.
    driver->advance(ms(7));
    EXPECT_EQ(driver->now(), ms(7));
    driver->advance(ms(6));
    EXPECT_EQ(driver->now(), ms(6));
    EXPECT_EQ(driver->timer_count(), 0u);
  }
}

// One thread advances (now and then with a timer, which takes the locked path) while others
// read: every reader sees the time only move forward, and a woken sleeper reads at least its
// deadline.
TEST(TimeDriver, ReadersOnOtherThreadsSeeTheTimeOnlyMoveForward) {
  constexpr std::uint64_t kSteps = 20000;
  auto driver = ec::TimeDriver::create();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> backwards{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      Duration last{};
      while (!done.load(std::memory_order_acquire)) {
        const Duration now = driver->now();
        if (now < last) backwards.fetch_add(1);
        last = now;
      }
    });
  }
  const Duration half{0, 500'000};
  for (std::uint64_t i = 1; i <= kSteps; ++i) {
    // Due at the step's start: half a millisecond after the last step's second advance.
    std::optional<async::BoxFuture<exec_graph_runner::Result<Duration>>> sleep;
    if (i % 64 == 0) sleep.emplace(driver->sleep(half));
    driver->advance(ms(i));
    if (sleep) {
      auto woken = async::poll_once(*sleep);
      ASSERT_TRUE(woken && *woken);
      EXPECT_EQ(**woken, ms(i));
      EXPECT_GE(driver->now(), **woken);
    }
    driver->advance(ec::add_durations(ms(i), half));
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(backwards.load(), 0);
}

TEST(TimeDriver, RealTimeFiresNearTheDeadlineAndShiftsPausedTimers) {
  auto driver = ec::TimeDriver::create();
  async::Runtime runtime = async::Runtime::multi_thread(2);
  auto running = runtime.spawn(driver->run());
  const auto start = std::chrono::steady_clock::now();
  auto woken = runtime.block_on(driver->sleep(ms(50)));
  ASSERT_TRUE(woken && *woken);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_GE(driver->now(), ms(50));
  // Paused 100 ms after registration of a 150 ms timer: it fires 50 ms after the resume.
  auto later = driver->sleep(ms(150));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  driver->pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  driver->resume();
  const auto resumed = std::chrono::steady_clock::now();
  auto fired = runtime.block_on(std::move(later));
  ASSERT_TRUE(fired && *fired);
  EXPECT_GE(std::chrono::steady_clock::now() - resumed, std::chrono::milliseconds(40));
  running.abort();
}

// ---- project references ----

TEST(ProjectUri, HubAddressesAndLocalPaths) {
  struct Case {
    const char* text;
    bool hub;
    const char* error;  // null: accepted
    const char* base = "";
    const char* id = "";
    const char* token = "";
  };
  const Case cases[] = {
      {"https://hub.example:8443/projects/42/abc", true, nullptr, "https://hub.example:8443", "42",
       "abc"},
      {"HTTP://hub//projects/+7/", true, nullptr, "http://hub", "+7", ""},
      {"https://hub/projects/42/abc?x=1#", true, nullptr, "https://hub", "42", "abc"},
      {"https://hub/projects/42/abc/", true, "invalid uri"},
      {"https://hub/projects/-1/abc", true, "invalid uri"},
      {"https://hub/projects/18446744073709551616/abc", true, "invalid uri"},
      {"https://hub/project/1/abc", true, "invalid uri"},
      {"https://hub/projects/1/abc#a/b", true, "invalid graph id `a/b`"},
      {"ftp://hub/projects/1/abc", false, nullptr},
      {"/home/me/project/main.json#x", false, nullptr},
      {"main.json", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ec::parse_project_uri(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(parsed);
    ASSERT_EQ(std::holds_alternative<ec::HubReference>(*parsed), c.hub);
    if (c.hub) {
      const auto& hub = std::get<ec::HubReference>(*parsed);
      EXPECT_EQ(hub.base_url, c.base);
      EXPECT_EQ(hub.project_id, c.id);
      EXPECT_EQ(hub.token, c.token);
    } else {
      EXPECT_EQ(std::get<ec::LocalReference>(*parsed).path, c.text);
    }
  }
  auto with_graph = ec::parse_project_uri("https://hub/projects/1/t#graph_2");
  EXPECT_EQ(std::get<ec::HubReference>(*with_graph).graph_override, "graph_2");
}

// ---- project loading ----

// An event graph that starts the given task graphs.
std::string tasks_document(const std::vector<std::string>& tasks) {
  std::string ops = R"({"NodeAdd":{"id":"s","type":"event/on_start","position":[0,0],)"
                    R"("inputs":[],"outputs":[{"id":"e","label":"e","valueType":"flow"}]}})";
  int n = 0;
  for (const std::string& task : tasks) {
    ops += R"(,{"NodeAdd":{"id":"t)" + std::to_string(n++) +
           R"(","type":"flow/task","position":[0,0],"inputs":[)"
           R"({"id":"f","label":"flow","valueType":"flow"},)"
           R"({"id":"a","label":"Abort","valueType":"flow"},)"
           R"({"id":"k","label":"task","valueType":"task","value":")" +
           task + R"("}],"outputs":[]}})";
  }
  return R"({"vastrelVersion":"0.6.0","operations":[)" + ops + "]}";
}

ec::ProjectInfo project_of(const std::map<std::string, std::vector<std::string>>& graphs) {
  ec::ProjectInfo project;
  for (const auto& [id, tasks] : graphs) {
    auto graph = exec_graph_toolbox::load_graph_json(tasks_document(tasks));
    EXPECT_TRUE(graph);
    project.graphs.emplace(id, std::move(*graph));
  }
  return project;
}

TEST(ProjectGraphs, TaskGraphsAreFoundOrderedAndCyclesRefused) {
  auto registry = ec::new_connector_registry();
  ASSERT_TRUE(registry);
  auto project = project_of({{"main", {"a", "b"}},
                             {"a", {"b"}},
                             {"b", {}},
                             {"loop", {"loop"}},
                             {"ping", {"pong"}},
                             {"pong", {"ping"}},
                             {"lost", {"nowhere"}}});
  auto loaded = ec::load_project_graphs(project, *registry, "main");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->task_graphs.size(), 2u);
  // The error names the graphs of the cycle.
  EXPECT_EQ(ec::load_project_graphs(project, *registry, "loop").error().message,
            "circular dependency detected: loop -> loop");
  EXPECT_EQ(ec::load_project_graphs(project, *registry, "ping").error().message,
            "circular dependency detected: ping -> pong -> ping");
  EXPECT_EQ(ec::load_project_graphs(project, *registry, "lost").error().message,
            "graph not found: nowhere");
  EXPECT_EQ(ec::load_project_graphs(project, *registry, "none").error().message,
            "graph not found: none");
}

// Every agent of a project registers the project's custom types into the one registry.
TEST(ProjectGraphs, AgentsOfOneProjectShareItsCustomTypes) {
  auto registry = ec::new_connector_registry();
  ASSERT_TRUE(registry);
  auto graph = exec_graph_toolbox::load_graph_json(
      R"({"vastrelVersion":"0.6.0","operations":[{"NodeAdd":{"id":"s","type":"event/on_start",)"
      R"("position":[0,0],"inputs":[],"outputs":[{"id":"e","label":"e","valueType":"flow"},)"
      R"({"id":"v","label":"v","valueType":"type1"}]}}]})");
  ASSERT_TRUE(graph) << graph.error().message;
  ec::ProjectInfo project;
  project.main_graph_id = "main";
  project.graphs.emplace("main", std::move(*graph));
  project.custom_types.emplace(1, ec::CustomDataType{1, "type1", {{"x", "f64"}}});
  for (int agent = 0; agent < 2; ++agent) {
    auto loaded = ec::load_project_graphs(project, *registry, "main");
    ASSERT_TRUE(loaded) << loaded.error().message;
  }
  EXPECT_TRUE(registry->read()->get().get_type_id("type1"));
  // Another definition under the taken name is the registry's duplicate.
  ec::ProjectInfo changed = project;
  changed.custom_types.at(1).fields = {{"x", "i64"}};
  auto refused = ec::load_project_graphs(changed, *registry, "main");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "data type `type1` already registered");
  auto fresh = ec::new_connector_registry();
  EXPECT_TRUE(ec::load_project_graphs(changed, *fresh, "main"));
}

TEST(LocalProject, ReadsOnlyFilesInsideItsFolder) {
  const fs::path root = fs::temp_directory_path() / ("vsr_local_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "project");
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside" / "secret.json") << tasks_document({});
  std::ofstream(root / "project" / "main.json") << tasks_document({"secret"});
  fs::create_symlink(root / "outside" / "secret.json", root / "project" / "secret.json");
  auto opened = ec::open_local_project((root / "project" / "main.json").string());
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().message, HasSubstr("outside the project folder"));
  fs::remove(root / "project" / "secret.json");
  std::ofstream(root / "project" / "secret.json") << tasks_document({});
  opened = ec::open_local_project((root / "project" / "main.json").string());
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->main_graph_id, "main");
  EXPECT_EQ(opened->graphs.size(), 2u);
  fs::remove_all(root);
}

// Refusals name the file, so a user sees which graph of the folder is missing.
TEST(LocalProject, ErrorsNameTheFile) {
  const fs::path root = fs::temp_directory_path() / ("vsr_local_err_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "main.json") << tasks_document({"helper"});
  struct Case {
    std::string reference, expected_start, names;
  };
  for (const Case& c : {
           Case{(root / "main.json").string(), "cannot read graph `helper` from ",
                (root / "helper.json").string()},
           Case{(root / "absent.json").string(), "cannot read graph `absent` from ",
                (root / "absent.json").string()},
           Case{root.string(), "invalid extension: ", root.string()},
           Case{(root / "main.JSON").string(), "invalid extension: ", "`.json` graph file"},
       }) {
    SCOPED_TRACE(c.reference);
    auto opened = ec::open_local_project(c.reference);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message.rfind(c.expected_start, 0), 0u) << opened.error().message;
    EXPECT_THAT(opened.error().message, HasSubstr(c.names));
  }
  fs::remove_all(root);
}

// ---- connector ----

TEST(Connector, ChannelsDeliverToCurrentSubscribersOnly) {
  async::Runtime runtime = async::Runtime::current_thread();
  ec::Connector connector(runtime.handle(), ec::ProjectInfo{},
                          std::make_unique<ec::LocalBackend>());
  EXPECT_TRUE(connector.register_agent(-1));
  EXPECT_FALSE(connector.register_agent(-1));
  ec::nodes::ChannelId channel{};
  channel[0] = 1;
  connector.publish({channel, std::nullopt, {}}, 5);  // nobody subscribed: lost
  auto first = connector.subscribe_channel(channel, 1);
  auto second = connector.subscribe_channel(channel, 2);
  connector.publish({channel, 9, {exec_graph_runner::Json(1)}}, 5);
  auto a = first.try_recv();
  auto b = second.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());  // one shared message
  EXPECT_EQ((*a)->sender, 5);
  EXPECT_EQ((*a)->recipient, 9);
  connector.unregister_agent(-1);
  EXPECT_TRUE(connector.register_agent(-1));
}

// ---- host tasks ----

struct Flags {
  std::atomic<int> polls{0};
  std::atomic<int> frees{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> woken_once{false};
};

std::uint8_t poll_flags(void* data, void* waker) {
  auto* flags = static_cast<Flags*>(data);
  flags->polls.fetch_add(1);
  if (flags->ready.load()) return 1;
  if (!flags->woken_once.exchange(true)) {
    // Wake from another thread a little later, as a host's event source would.
    async::Waker copy = *static_cast<async::Waker*>(waker);
    std::thread([flags, copy]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      flags->ready.store(true);
      std::move(copy).wake();
    }).detach();
  }
  return 0;
}

void free_flags(void* data) { static_cast<Flags*>(data)->frees.fetch_add(1); }

TEST(HostTask, FailureTakesTheThreadsErrorOrNoError) {
  static std::uint8_t (*fail_poll)(void*, void*) = [](void*, void*) -> std::uint8_t { return 2; };
  Flags flags;
  auto task = ec::host_task({fail_poll, &flags, free_flags});
  auto out = async::poll_once(task);
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().message, "<no error>");
  EXPECT_EQ(flags.frees.load(), 1);
  ec::set_last_error(exec_graph_toolbox::Error("stale"));
  auto stale = ec::host_task({fail_poll, &flags, free_flags});
  EXPECT_EQ(async::poll_once(stale)->error().message, "stale");
  EXPECT_FALSE(ec::take_last_error());
}

TEST(HostTask, WokenFromAnotherThreadOnARuntime) {
  Flags flags;
  async::Runtime runtime = async::Runtime::multi_thread(2);
  auto done = runtime.block_on(ec::host_task({poll_flags, &flags, free_flags}));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(flags.polls.load(), 2);
  EXPECT_EQ(flags.frees.load(), 1);
}

// ---- connector nodes inside agents ----

// on_start: send_all(42), r = random/float, id = agent_id; on_tick: t = clock.
const char* kServicesGraph = R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"start","type":"event/on_start","position":[0,0],"inputs":[],
 "outputs":[{"id":"e","label":"e","valueType":"flow"}]}},
{"NodeAdd":{"id":"send","type":"robotics/network/send_all","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"v","label":"User Defined","valueType":"integer","value":42}],
 "outputs":[{"id":"n","label":"flow","valueType":"flow"}]}},
{"NodeAdd":{"id":"rand","type":"random/float","position":[0,0],"inputs":[],
 "outputs":[{"id":"v","label":"Value","valueType":"float"}]}},
{"NodeAdd":{"id":"set_r","type":"variable/set/2","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"n","label":"Name","valueType":"var_name","value":"r"},
           {"id":"v","label":"Value","valueType":"float"}],
 "outputs":[{"id":"o","label":"flow","valueType":"flow"}]}},
{"NodeAdd":{"id":"id","type":"robotics/agent_id","position":[0,0],"inputs":[],
 "outputs":[{"id":"v","label":"ID","valueType":"integer"}]}},
{"NodeAdd":{"id":"set_id","type":"variable/set/2","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"n","label":"Name","valueType":"var_name","value":"id"},
           {"id":"v","label":"Value","valueType":"integer"}],
 "outputs":[{"id":"o","label":"flow","valueType":"flow"}]}},
{"NodeAdd":{"id":"tick","type":"event/on_tick","position":[0,0],"inputs":[],
 "outputs":[{"id":"e","label":"e","valueType":"flow"},{"id":"d","label":"Delta","valueType":"float"}]}},
{"NodeAdd":{"id":"clock","type":"robotics/sensors/clock","position":[0,0],"inputs":[],
 "outputs":[{"id":"v","label":"Time","valueType":"float"}]}},
{"NodeAdd":{"id":"set_t","type":"variable/set/2","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"},
           {"id":"n","label":"Name","valueType":"var_name","value":"t"},
           {"id":"v","label":"Value","valueType":"float"}],
 "outputs":[{"id":"o","label":"flow","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"start","sourceHandle":"e","target":"send","targetHandle":"f"}},
{"ConnectionAdd":{"source":"send","sourceHandle":"n","target":"set_r","targetHandle":"f"}},
{"ConnectionAdd":{"source":"rand","sourceHandle":"v","target":"set_r","targetHandle":"v"}},
{"ConnectionAdd":{"source":"set_r","sourceHandle":"o","target":"set_id","targetHandle":"f"}},
{"ConnectionAdd":{"source":"id","sourceHandle":"v","target":"set_id","targetHandle":"v"}},
{"ConnectionAdd":{"source":"tick","sourceHandle":"e","target":"set_t","targetHandle":"f"}},
{"ConnectionAdd":{"source":"clock","sourceHandle":"v","target":"set_t","targetHandle":"v"}}]})";

template <class T>
std::optional<T> global(const ec::AgentState& agent, const std::string& name) {
  auto globals = agent.state->resource<exec_graph_runner::GlobalVariables>();
  if (!globals) return std::nullopt;
  auto found = (*globals)->variables.find(name);
  if (found == (*globals)->variables.end()) return std::nullopt;
  const T* value = found->second.template downcast_ref<T>();
  if (value == nullptr) return std::nullopt;
  return *value;
}

// A connector on a project of one graph, its main graph, without a hub.
std::shared_ptr<ec::Connector> one_graph_connector(const async::Runtime& runtime,
                                                   const char* graph_text) {
  ec::ProjectInfo project;
  project.main_graph_id = "main";
  auto graph = exec_graph_toolbox::load_graph_json(graph_text);
  EXPECT_TRUE(graph) << graph.error().message;
  if (!graph) return nullptr;
  project.graphs.emplace("main", std::move(*graph));
  return std::make_shared<ec::Connector>(runtime.handle(), std::move(project),
                                         std::make_unique<ec::LocalBackend>());
}

TEST(AgentServices, ClockRandomIdentifierAndSendWorkInsideAgents) {
  auto registry = ec::new_connector_registry();
  ASSERT_TRUE(registry);
  async::Runtime runtime = async::Runtime::current_thread();
  auto connector = one_graph_connector(runtime, kServicesGraph);
  ASSERT_TRUE(connector);
  const exec_graph_runner::PinDataType i64 = *registry->read()->get().get_type_id("i64");
  auto channel = ec::nodes::channel_id(*registry, std::span(&i64, 1));
  ASSERT_TRUE(channel);
  auto inbox = connector->subscribe_channel(*channel, 0);

  std::vector<std::unique_ptr<ec::Agent>> agents;
  for (std::int64_t id : {7, -3}) {
    auto made =
        runtime.block_on(ec::Agent::create(connector, id, std::nullopt, *registry, std::nullopt));
    ASSERT_TRUE(made && *made) << (made && !*made ? (*made).error().message : "");
    agents.push_back(std::move(**made));
    ASSERT_TRUE(agents.back()->execute_tick(ms(1500), ms(20)));
  }
  const ec::AgentState& first = **agents[0]->state();
  const ec::AgentState& second = **agents[1]->state();
  EXPECT_EQ(global<double>(first, "t"), 1.5);  // tick nodes run at the start of the window
  EXPECT_EQ(global<std::int64_t>(first, "id"), 7);
  EXPECT_EQ(global<std::int64_t>(second, "id"), -3);
  // Each agent's generator is seeded from the system's random source.
  EXPECT_NE(global<double>(first, "r"), global<double>(second, "r"));
  for (std::int64_t sender : {7, -3}) {
    auto message = inbox.try_recv();
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)->sender, sender);
    EXPECT_EQ((*message)->data, std::vector<exec_graph_runner::Json>{exec_graph_runner::Json(42)});
  }
}

// Agent 1 on a connector of one graph, or null (the failure is reported).
std::unique_ptr<ec::Agent> one_agent(const async::Runtime& runtime, const char* graph_text,
                                     const exec_graph_runner::SharedRegistry& registry) {
  auto connector = one_graph_connector(runtime, graph_text);
  if (!connector) return nullptr;
  auto made =
      runtime.block_on(ec::Agent::create(connector, 1, std::nullopt, registry, std::nullopt));
  EXPECT_TRUE(made && *made);
  if (!made || !*made) return nullptr;
  return std::move(**made);
}

// A local project drops telemetry: the value is not serialised, but a type that has no
// serialiser is refused as before.
TEST(AgentServices, LocalTelemetryIsCheckedByTypeOnly) {
  auto registry = ec::new_connector_registry();
  ASSERT_TRUE(registry);
  async::Runtime runtime = async::Runtime::current_thread();
  std::unique_ptr<ec::Agent> agent = one_agent(runtime, kServicesGraph, *registry);
  ASSERT_TRUE(agent);
  const exec_graph_runner::PinDataType f64 = *registry->read()->get().get_type_id("f64");
  EXPECT_TRUE(agent->send_telemetry(1, f64, exec_graph_runner::Data::make<double>(1.5)));

  const exec_graph_runner::PinDataType flow = exec_graph_runner::flow();
  auto refused = registry->read()->get().serialize_value(flow, exec_graph_runner::DataRef());
  ASSERT_FALSE(refused);
  auto sent = agent->send_telemetry(1, flow, exec_graph_runner::Data::make<double>(1.5));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, exec_graph_toolbox::error_fmt(refused.error()));
}

// ---- a node that throws inside an agent ----

exec_graph_runner::Signature flow_through(const exec_graph_runner::Registry&) {
  exec_graph_runner::Signature s;
  s.inputs = {exec_graph_runner::builtin::pins::flow()};
  s.outputs = {exec_graph_runner::builtin::pins::flow()};
  return s;
}

exec_graph_runner::Result<exec_graph_runner::NodeInstance> build_throwing(
    exec_graph_runner::BuildContext&) {
  return exec_graph_runner::sync_instance(exec_graph_runner::make_node_runner(
      [](exec_graph_runner::RunContext&) -> exec_graph_runner::Result<void> {
        throw std::runtime_error("sensor exploded");
      }));
}

const char* kThrowingGraph = R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"start","type":"event/on_start","position":[0,0],"inputs":[],
 "outputs":[{"id":"e","label":"e","valueType":"flow"}]}},
{"NodeAdd":{"id":"boom","type":"test/throw","position":[0,0],
 "inputs":[{"id":"f","label":"flow","valueType":"flow"}],
 "outputs":[{"id":"o","label":"flow","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"start","sourceHandle":"e","target":"boom","targetHandle":"f"}}]})";

// Whatever a node does, the agent's state is filed back after a run on its own or a tick.
TEST(AgentRun, ANodeThatThrowsLeavesTheStateFiledBack) {
  auto registry = ec::new_connector_registry();
  ASSERT_TRUE(registry);
  registry->write()->get().register_node(
      "test/throw", std::make_unique<ec::FunctionNodeDef<flow_through, build_throwing>>());
  async::Runtime runtime = async::Runtime::current_thread();
  std::unique_ptr<ec::Agent> agent = one_agent(runtime, kThrowingGraph, *registry);
  ASSERT_TRUE(agent);

  auto forever = ec::execute_forever(*agent, ms(10));
  ASSERT_FALSE(forever);
  EXPECT_THAT(forever.error().message, HasSubstr("sensor exploded"));
  EXPECT_TRUE(agent->state());
  // The thread is not left marked as a runtime's: it may run the agent again.
  forever = ec::execute_forever(*agent, ms(10));
  ASSERT_FALSE(forever);
  EXPECT_THAT(forever.error().message, HasSubstr("sensor exploded"));
  EXPECT_THROW((void)agent->execute_tick(ms(0), ms(10)), std::runtime_error);
  EXPECT_TRUE(agent->state());
}

}  // namespace
