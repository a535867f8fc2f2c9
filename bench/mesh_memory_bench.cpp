// What shared meshes cost in the headless program: resident memory of one robot showing one
// mesh file of a million triangles many times, of more robots made from it, and of 80 placed
// copies of one large model. Each use after the first should cost next to nothing; figures are
// reported, never asserted.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "generated_assets.hpp"
#include "sim_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace cp = centrifugo_protocol;

double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// A scratch folder whose assets hold the generated files, removed with the object.
struct Scratch {
  fs::path dir;
  Scratch() {
    char pattern[] = "/tmp/vastrel-mesh-memory-XXXXXX";
    dir = mkdtemp(pattern) ? fs::path(pattern) : fs::path();
    fs::create_directories(dir / "assets/urdf/m");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const std::string& path, const std::string& bytes) const {
    std::ofstream(dir / "assets" / path, std::ios::binary) << bytes;
  }
};

// A robot of one link showing the STL `visuals` times.
std::string robot(int visuals) {
  std::string text =
      "<robot name='r'><link name='a'><inertial><mass value='1'/><inertia ixx='0.01' ixy='0' "
      "ixz='0' iyy='0.01' iyz='0' izz='0.01'/></inertial>";
  for (int i = 0; i < visuals; ++i)
    text += "<visual><geometry><mesh filename='package://p/big.stl'/></geometry></visual>";
  return text + "</link></robot>";
}

// Steps until the world has moved on: a step waits for what a spawn is still loading.
bool settle(sim_process::SimProcess& sim) {
  const std::uint64_t before = sim.time_us();
  for (int i = 0; i < 3; ++i)
    if (!sim.call("session.step", nullptr)) return false;
  for (int i = 0; i < 1500; ++i) {
    if (sim.time_us() > before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void BM_RobotOfManyVisuals(benchmark::State& state) {
  const int visuals = int(state.range(0));
  Scratch files;
  files.write("urdf/m/big.stl", generated::scattered_stl(999999));  // 50 MB
  files.write("urdf/robot.urdf", robot(visuals));
  sim_process::SimProcess sim({"--headless", "--no-script", "--port", "0"}, files.dir.string());
  if (!sim.error.empty()) return state.SkipWithError(sim.error.c_str());
  const cp::Json spawn{{"robot_id", 4},
                       {"position", {{"x", 0}, {"y", 0}, {"z", 1}}},
                       {"urdf_path", "urdf/robot.urdf"},
                       {"mesh_dir", "urdf/m"}};
  for (auto _ : state) {
    settle(sim);
    const double start = resident_mib(sim.pid);
    const auto spawned = sim.call("map.spawn_urdf", spawn);
    if (!spawned || !spawned->is_string()) return state.SkipWithError("spawn refused");
    settle(sim);
    const double one = resident_mib(sim.pid);
    for (int i = 0; i < 9; ++i) sim.call("map.spawn_urdf", spawn);
    settle(sim);
    const double ten = resident_mib(sim.pid);
    state.counters["start_MiB"] = start;
    state.counters["first_robot_MiB"] = one - start;
    state.counters["next_robot_MiB"] = (ten - one) / 9;
  }
}

void BM_CopiesOfOneModel(benchmark::State& state) {
  Scratch files;
  files.write("model.glb", generated::counted(1, 1, 3000000, 0));  // 36 MB of positions
  sim_process::SimProcess sim({"--headless", "--no-script", "--port", "0"}, files.dir.string());
  if (!sim.error.empty()) return state.SkipWithError(sim.error.c_str());
  for (auto _ : state) {
    settle(sim);
    const double start = resident_mib(sim.pid);
    const auto placed = sim.call("map.spawn", cp::Json{{"mesh", "model.glb"}});
    if (!placed || !placed->is_string()) return state.SkipWithError("spawn refused");
    settle(sim);
    const double one = resident_mib(sim.pid);
    for (int i = 1; i < 80; ++i) sim.call("map.spawn", cp::Json{{"mesh", "model.glb"}});
    settle(sim);
    const double eighty = resident_mib(sim.pid);
    state.counters["start_MiB"] = start;
    state.counters["first_copy_MiB"] = one - start;
    state.counters["next_copy_MiB"] = (eighty - one) / 79;
  }
}

}  // namespace

BENCHMARK(BM_RobotOfManyVisuals)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_CopiesOfOneModel)->Iterations(1)->Unit(benchmark::kSecond);
