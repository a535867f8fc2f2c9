// The example project under examples/, run as the README runs it: the real simulator headless
// on the project's world graph, judged by its lock-step client, ends with status 0. The run
// reads an editor settings file whose flight record it writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vehicles/drone/export.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

struct ScriptRun {
  int status = -1;
  std::string output;
};

// `bash script` with `env` added, its output gathered in `dir`.
ScriptRun run_script(const fs::path& script,
                     const std::vector<std::pair<std::string, std::string>>& env,
                     const fs::path& dir) {
  const fs::path out = dir / "output.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (!freopen(out.c_str(), "w", stdout) || !freopen(out.c_str(), "a", stderr)) _exit(121);
    execlp("bash", "bash", script.c_str(), static_cast<char*>(nullptr));
    _exit(122);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out)};
}

TEST(ExampleProject, FliesToTheWaypointLandsAndExitsZero) {
  const fs::path root = fs::path(VSR_TEST_DIR) / ".." / "..";
  const fs::path sim = fs::read_symlink("/proc/self/exe").parent_path() / "vastrel-sim";
  ASSERT_TRUE(fs::exists(sim)) << "program not built: " << sim;
  const fs::path dir = fs::temp_directory_path() / ("vsr_example_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "editor-configs");
  const fs::path record = dir / "flight.csv";
  std::ofstream(dir / "editor-configs" / "editor-settings.ron")
      << "(show_toasts:true,console_rect:(min:(x:100.0,y:100.0),max:(x:500.0,y:300.0)),"
         "show_right_panel:true,ui_opacity:1.0,flight_record:Some(\""
      << record.string() << "\"))";

  const ScriptRun r =
      run_script(root / "examples" / "fly-to-waypoint" / "run.sh",
                 {{"VASTREL_SIM", sim.string()}, {"VASTREL_ASSET_BASE", dir.string()}}, dir);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[drive] t="), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("landed at"), std::string::npos) << r.output;

  // The settings file's flight record: the header, then rows of the drone (robot 1).
  std::istringstream rows(slurp(record));
  std::string line;
  ASSERT_TRUE(std::getline(rows, line)) << "no flight record at " << record;
  EXPECT_EQ(line, drone::export_::kHeader);
  int drone_rows = 0;
  while (std::getline(rows, line)) {
    const auto first = line.find(',');
    if (first != std::string::npos &&
        line.substr(first + 1, line.find(',', first + 1) - first - 1) == "1")
      ++drone_rows;
  }
  // Some 15 s of flight at 64 steps per second.
  EXPECT_GT(drone_rows, 600) << slurp(record).substr(0, 2000);
  fs::remove_all(dir);
}

}  // namespace
