// What a headless start prints: one line on how it runs, and each error of a world that cannot
// load once, on one line.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "websocket_peers.hpp"

namespace {

using namespace std::chrono_literals;

struct Output {
  std::vector<std::string> lines;
  std::optional<int> status;  // none: still running when the lines were read
};

// Runs the headless program with `args` until it exits or `until` appears in its output.
Output run_headless(std::vector<std::string> args, const std::string& until) {
  std::vector<std::string> argv{VSR_SIM_BINARY, "--headless", "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ws_test::Child::start(argv, VSR_SOURCE_DIR);
  EXPECT_TRUE(child) << child.error();
  Output run;
  if (!child) return run;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto line = (*child)->read_line(50ms)) run.lines.push_back(*line);
    int wstatus = 0;
    if ((*child)->exited(0ms, &wstatus)) {
      while (auto line = (*child)->read_line(50ms)) run.lines.push_back(*line);
      run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      break;
    }
    if (!until.empty()) {
      for (const auto& l : run.lines) {
        if (l.find(until) != std::string::npos) return run;
      }
    }
  }
  return run;
}

std::size_t count(const Output& run, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : run.lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::string dump(const Output& run) {
  std::string out;
  for (const auto& l : run.lines) out += l + "\n";
  return out;
}

TEST(StartOutput, SaysOnceHowTheRunGoes) {
  const Output run = run_headless({"--no-script"}, "Ctrl+C to stop");
  ASSERT_EQ(count(run, "Ctrl+C to stop"), 1u) << dump(run);
  for (const auto& l : run.lines) {
    if (l.find("Ctrl+C to stop") == std::string::npos) continue;
    EXPECT_NE(l.find("Running headless, clock paused"), std::string::npos) << l;
    EXPECT_NE(l.find("ws://127.0.0.1:"), std::string::npos) << l;
  }
}

TEST(StartOutput, AWorldThatCannotLoadPrintsItsErrorOnceOnOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--osm", "/nonexistent/town.geojson"}, "Couldn't load map file."},
      {{"/nonexistent/project.json"}, "Failed to fetch graphs:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Output run = run_headless(c.args, "");
    ASSERT_TRUE(run.status) << "still running after 60 s\n" << dump(run);
    EXPECT_NE(*run.status, 0);
    EXPECT_EQ(count(run, c.error), 1u) << dump(run);
    EXPECT_EQ(count(run, "see stdout logs"), 0u) << dump(run);
    for (const auto& l : run.lines) EXPECT_FALSE(l.empty()) << dump(run);
  }
}

}  // namespace
