// What users' graphs must not do to the engine: an agent whose run passes its memory budget
// (a text doubled on every tick, a flow leading back into itself) is stopped and reported
// while the other agents of the connector tick on; an agent failing on every tick writes its
// error about once a second with the count held back; a graph file that is huge or no
// regular file is refused before it is read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "agent_test_support.hpp"
#include "exec_graph_connector/agent.hpp"
#include "exec_graph_connector/project.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_connector/repeated_lines.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "graph_run_support.hpp"
#include "type_package_support.hpp"

namespace {

namespace ec = exec_graph_connector;
namespace er = exec_graph_runner;
namespace fs = std::filesystem;
using agent_test_support::ms;
using graph_run_support::Doc;
using graph_run_support::Json;
using graph_run_support::sock;
using ::testing::HasSubstr;

// The engine's log lines while it lives, and how often a piece occurs in them.
class LogLines : public type_package_test::LogCapture {
 public:
  int count(const std::string& piece) const {
    const std::string all = text();
    int n = 0;
    for (auto at = all.find(piece); at != std::string::npos; at = all.find(piece, at + 1)) ++n;
    return n;
  }
};

Doc on_tick(Doc doc) {
  doc.node("tick", "event/on_tick", {}, {sock("exec", "flow"), sock("Delta", "float")});
  return doc;
}

// "s" starts as "x" and is doubled on every tick.
Json doubling() {
  Doc doc = on_tick({});
  doc.node("start", "event/on_start", {}, {sock("exec", "flow")});
  doc.node("init", "variable/set/2",
           {sock("exec", "flow"), sock("Name", "var_name", Json("s")),
            sock("Value", "string", Json("x"))},
           {sock("next", "flow")});
  doc.node("get", "variable/get/2", {sock("Name", "var_name", Json("s"))},
           {sock("Value", "string")});
  doc.node("cat", "string/concat", {sock("A", "string"), sock("B", "string")},
           {sock("Result", "string")});
  doc.node("set", "variable/set/2",
           {sock("exec", "flow"), sock("Name", "var_name", Json("s")), sock("Value", "string")},
           {sock("next", "flow")});
  doc.edge("start", "exec", "init", "exec")
      .edge("tick", "exec", "set", "exec")
      .edge("get", "Value", "cat", "A")
      .edge("get", "Value", "cat", "B")
      .edge("cat", "Result", "set", "Value");
  return doc.document();
}

// A sequence whose first outflow leads back into its own input.
Json feeding_itself() {
  Doc doc = on_tick({});
  doc.node("seq", "flow/sequence", {sock("exec", "flow")}, {sock("a", "flow"), sock("b", "flow")});
  doc.edge("tick", "exec", "seq", "exec").edge("seq", "a", "seq", "exec");
  return doc.document();
}

// Fails the same way on every tick.
Json throwing() {
  Doc doc = on_tick({});
  doc.node("oops", "flow/throw", {sock("exec", "flow"), sock("Error", "string", Json("sensor lost"))},
           {});
  doc.edge("tick", "exec", "oops", "exec");
  return doc.document();
}

struct Project {
  er::async::Runtime runtime = er::async::Runtime::current_thread();
  er::SharedRegistry registry = *ec::new_connector_registry();
  ec::SharedConnector connector;

  explicit Project(const std::map<std::string, Json>& graphs) {
    ec::ProjectInfo project;
    for (const auto& [id, document] : graphs) {
      auto graph = exec_graph_toolbox::load_graph_json(document.dump());
      EXPECT_TRUE(graph) << id;
      project.graphs.emplace(id, std::move(*graph));
    }
    connector = std::make_shared<ec::Connector>(runtime.handle(), std::move(project),
                                                std::make_unique<ec::LocalBackend>());
  }
  std::unique_ptr<ec::Agent> agent(std::int64_t id, const std::string& graph) {
    auto made = runtime.block_on(ec::Agent::create(connector, id, graph, registry, std::nullopt));
    if (!made || !*made) {
      ADD_FAILURE() << graph << ": " << (made ? made->error().message : "not made");
      return nullptr;
    }
    return std::move(**made);
  }
};

TEST(AgentBudget, AnAgentOverItsRunBudgetIsStoppedAndReportedWhileTheOthersTickOn) {
  struct Case {
    const char* graph;
    const char* budget;
  };
  const Case cases[] = {
      {"grow", "run memory budget exceeded: a string of 134217728 bytes is more than the "
               "67108864 bytes (64 MiB) one value may take"},
      {"loop", "run memory budget exceeded: the flow stack reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    LogLines log;
    Project project({{"grow", doubling()},
                     {"loop", feeding_itself()},
                     {"steady", Json::parse(agent_test_support::kClockTickGraph)}});
    auto failing = project.agent(1, c.graph);
    auto steady = project.agent(2, "steady");
    ASSERT_TRUE(failing && steady);
    const std::string stopped = std::string("agent 1 (graph `") + c.graph + "`) stopped: ";
    std::optional<std::string> error;
    int ticks = 0;
    for (; ticks < 40 && !error; ++ticks) {
      auto ticked = failing->execute_tick(ms(10 * ticks), ms(10));
      if (!ticked) error = ticked.error().message;
      ASSERT_TRUE(steady->execute_tick(ms(10 * ticks), ms(10)));
    }
    ASSERT_TRUE(error) << "never stopped";
    EXPECT_THAT(*error, HasSubstr(stopped + c.budget));
    EXPECT_EQ(log.count(stopped + c.budget), 1) << log.text();
    // Stopped for good: later ticks run nothing and report the halt as a failure.
    for (int i = 0; i < 3; ++i, ++ticks) {
      auto ticked = failing->execute_tick(ms(10 * ticks), ms(10));
      ASSERT_TRUE(ticked) << ticked.error().message;
      EXPECT_EQ(*ticked, std::optional<bool>(false));
      auto other = steady->execute_tick(ms(10 * ticks), ms(10));
      ASSERT_TRUE(other) << other.error().message;
      EXPECT_FALSE(other->has_value());
    }
    auto state = failing->state();
    ASSERT_TRUE(state);
    EXPECT_TRUE((*state)->state->flow_stack.empty());
    EXPECT_EQ(log.count("stopped: "), 1);
  }
}

TEST(AgentErrorLines, ARepeatedLineIsHeldBackAndWrittenOnceAnIntervalWithItsCount) {
  using Clock = ec::RepeatedLines::Clock;
  ec::RepeatedLines lines(std::chrono::seconds(1));
  const Clock::time_point t0{};
  struct Step {
    std::int64_t source;
    const char* text;
    int at_ms;
    std::optional<std::string> written;
  };
  const Step steps[] = {
      {1, "boom", 0, "boom"},
      {1, "boom", 10, std::nullopt},
      {1, "boom", 20, std::nullopt},
      {1, "other", 30, "other"},  // another kind of line is its own
      {2, "boom", 40, "boom"},    // and so is another source
      {1, "boom", 999, std::nullopt},
      {1, "boom", 1000, "boom (3 identical lines suppressed)"},
      {1, "two\nlines", 1100, "two\nlines"},
      {1, "two\nlines", 1200, std::nullopt},
      {1, "two\nlines", 2200, "two (1 identical line suppressed)\nlines"},
      {1, "boom", 2500, "boom"},
      {1, "boom", 2600, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at_ms) + " " + step.text);
    EXPECT_EQ(lines.admit(step.source, step.text, t0 + std::chrono::milliseconds(step.at_ms)),
              step.written);
  }
  // What a source still held back is written when it goes.
  EXPECT_EQ(lines.forget(1), std::vector<std::string>{"boom (1 identical line suppressed)"});
  EXPECT_TRUE(lines.forget(2).empty());
  EXPECT_EQ(lines.admit(1, "boom", t0 + std::chrono::milliseconds(2700)), "boom");
}

TEST(AgentErrorLines, AnAgentFailingOnEveryTickWritesItsErrorRarelyWithTheCountsHeldBack) {
  LogLines log;
  constexpr int kTicks = 500;
  int written = 0;
  {
    Project project({{"oops", throwing()}});
    auto agent = project.agent(7, "oops");
    ASSERT_TRUE(agent);
    for (int i = 0; i < kTicks; ++i) (void)agent->execute_tick(ms(i), ms(1));
    // About one a second of wall time, however fast the ticks come.
    written = log.count("Error: sensor lost");
    EXPECT_GE(written, 1);
    EXPECT_LT(written, kTicks / 5) << log.text();
  }
  // The lines written and the counts they carry (the last one as the agent went) make up
  // every tick's error.
  const std::string text = log.text();
  const std::regex note(R"(sensor lost \((\d+) identical lines? suppressed\))");
  long held = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), note); it != std::sregex_iterator();
       ++it) {
    held += std::stol((*it)[1]);
  }
  EXPECT_EQ(written + held, kTicks) << text;
}

TEST(LocalProject, GraphFilesThatAreHugeOrNoRegularFilesAreRefusedBeforeTheyAreRead) {
  const fs::path folder = fs::temp_directory_path() / ("vsr_graph_files_" + std::to_string(getpid()));
  fs::create_directories(folder);
  // 239 MB, sparse: nothing of it is written to disk.
  { std::ofstream(folder / "huge.json"); }
  fs::resize_file(folder / "huge.json", 239'000'000);
  ASSERT_EQ(mkfifo((folder / "pipe.json").c_str(), 0600), 0);
  fs::create_directories(folder / "folder.json");
  struct Case {
    const char* graph;
    std::string error;
  };
  const Case cases[] = {
      {"huge", (folder / "huge.json").string() +
                   " is 239000000 bytes, more than the graph file budget of 33554432 bytes (32 MiB)"},
      {"pipe", (folder / "pipe.json").string() + " is a named pipe, not a graph file"},
      {"folder", (folder / "folder.json").string() + " is a folder, not a graph file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    auto opened = ec::open_local_project((folder / (std::string(c.graph) + ".json")).string());
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().message, HasSubstr(c.error));
    EXPECT_THAT(opened.error().message, HasSubstr(std::string("cannot read graph `") + c.graph));
  }
  fs::remove_all(folder);
}

}  // namespace
