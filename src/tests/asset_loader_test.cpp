// Users' own assets through the real program: the headless simulator in a scratch folder whose
// assets hold hostile files (broken, huge, pipes, paths that leave the folder), driven by the npm
// `centrifuge` client. Each bad input is refused with an error that names it, and the world
// steps on.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "generated_assets.hpp"
#include "not_regular_files.hpp"
#include "websocket_peers.hpp"

namespace {

using generated::counted;
using generated::glb;
using generated::scattered_stl;
using nlohmann::json;
using ws_test::Peer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A scratch folder with ./assets, removed with the object.
struct Scratch {
  fs::path dir;
  Scratch() {
    char pattern[] = "/tmp/vastrel-assets-XXXXXX";
    dir = mkdtemp(pattern) ? fs::path(pattern) : fs::path();
    fs::create_directories(dir / "assets");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const std::string& path, const std::string& text) const {
    fs::create_directories((dir / path).parent_path());
    std::ofstream(dir / path, std::ios::binary) << text;
  }
  void fifo(const std::string& path) const {
    fs::create_directories((dir / path).parent_path());
    ASSERT_EQ(::mkfifo((dir / path).c_str(), 0600), 0) << path;
  }
};

class AssetLoader : public ::testing::Test {
 protected:
  // Starts the simulator in the scratch folder with `options`, and a client.
  void start(std::vector<std::string> options = {"--no-script"}) {
    auto sim = ws_test::Simulator::start(0, std::move(options), files.dir);
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    auto peer = Peer::start(sim_->url());
    ASSERT_TRUE(peer) << peer.error();
    peer_ = std::move(*peer);
  }
  // Patient: huge inputs take many seconds to be refused or loaded under the sanitizers.
  json call(const std::string& method, const json& data) {
    return peer_->call(method, data, false, 120s);
  }
  std::uint64_t time_us() {
    return call("session.state", nullptr)["data"]["time_us"].get<std::uint64_t>();
  }
  // One physics step, done: the world still runs and answers.
  void expect_steps() {
    const auto before = time_us();
    ASSERT_TRUE(call("session.step", nullptr).contains("data"));
    for (int i = 0; i < 500; ++i) {
      if (time_us() > before) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no physics step";
  }
  json spawn_urdf(const std::string& urdf, const std::string& meshes = "urdf") {
    return call("map.spawn_urdf", {{"robot_id", 4},
                                   {"position", {{"x", 0}, {"y", 0}, {"z", 1}}},
                                   {"urdf_path", urdf},
                                   {"mesh_dir", meshes}});
  }

  Scratch files;
  std::unique_ptr<ws_test::Simulator> sim_;
  std::unique_ptr<Peer> peer_;
};

std::string link(const std::string& name, const std::string& inside = "") {
  return "<link name='" + name + "'>" + inside + "</link>";
}
std::string joint(const std::string& name, const std::string& parent, const std::string& child,
                  const std::string& type = "revolute", const std::string& inside = "") {
  return "<joint name='" + name + "' type='" + type + "'><parent link='" + parent +
         "'/><child link='" + child + "'/>" + inside + "</joint>";
}
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}
std::string robot(const std::string& body) { return "<robot name='r'>" + body + "</robot>"; }
std::string inertial(const std::string& mass, const std::string& ixx = "0.01",
                     const std::string& xyz = "0 0 0") {
  return "<inertial><origin xyz='" + xyz + "'/><mass value='" + mass + "'/><inertia ixx='" + ixx +
         "' ixy='0' ixz='0' iyy='0.01' iyz='0' izz='0.01'/></inertial>";
}

// A chain of `n` links, each a small box on a joint of `type`.
std::string chain(int n, const std::string& type) {
  std::ostringstream out;
  out << "<robot name='chain'>";
  for (int i = 0; i < n; ++i)
    out << link("l" + std::to_string(i),
                inertial("0.1") + "<collision><geometry><box size='0.01 0.01 0.01'/></geometry>"
                                  "</collision>");
  for (int i = 1; i < n; ++i)
    out << joint("j" + std::to_string(i), "l" + std::to_string(i - 1), "l" + std::to_string(i),
                 type,
                 "<origin xyz='0.01 0 0'/><axis xyz='0 0 1'/>"
                 "<limit lower='-1' upper='1' effort='1' velocity='1'/>");
  out << "</robot>";
  return out.str();
}

TEST_F(AssetLoader, BrokenRobotDescriptionsAreRefusedByName) {
  const std::string box = "<collision><geometry><box size='0.1 0.1 0.1'/></geometry></collision>";
  struct Case {
    std::string file;
    std::string text;  // empty: made below (pipes, folders)
    std::string error;
  };
  const std::vector<Case> cases = {
      {"self.urdf", robot(link("a") + link("b") + joint("j", "a", "b") + joint("k", "b", "b")),
       "joint `k` has link `b` as both parent and child"},
      {"cycle.urdf",
       robot(link("r") + link("a") + link("b") + joint("j1", "r", "a") + joint("j2", "a", "b") +
             joint("j3", "b", "a")),
       "link `a` is the child of both joint `j1` and joint `j3`"},
      {"ring.urdf", robot(link("a") + link("b") + joint("j1", "a", "b") + joint("j2", "b", "a")),
       "the joints form a cycle"},
      {"roots.urdf", robot(link("a") + link("b") + link("c") + joint("j", "a", "b")),
       "more than one root link: `a`, `c`"},
      {"unknown.urdf", robot(link("a") + joint("j", "a", "ghost")),
       "joint `j` names child link `ghost`, which is not defined"},
      {"mass.urdf", robot(link("a", inertial("1e300"))), "link `a` inertial mass 1e+300 is out of range"},
      {"nan_mass.urdf", robot(link("a", inertial("nan"))), "link `a` inertial mass value `nan` is not a finite number"},
      {"inertia.urdf", robot(link("a", inertial("1", "-5"))), "link `a` inertia ixx -5 is out of range"},
      {"com.urdf", robot(link("a", inertial("1", "0.01", "0 1e300 0"))),
       "link `a` inertial origin xyz y 1e+300 is out of range"},
      {"origin.urdf",
       robot(link("a") + link("b", box) +
             joint("j", "a", "b", "fixed", "<origin xyz='1e300 0 0'/>")),
       "joint `j` origin xyz x 1e+300 is out of range"},
      {"axis.urdf",
       robot(link("a") + link("b", inertial("1")) +
             joint("j", "a", "b", "continuous", "<axis xyz='0 0 0'/>")),
       "joint `j` axis `0 0 0` has zero length, so it gives no direction"},
      {"deep.urdf", robot(link("a", repeat("<x>", 60000) + repeat("</x>", 60000))),
       "XML elements nest deeper than 256 levels at line 1"},
      {"empty.urdf", robot(""), "the robot has no links"},
      {"box.urdf",
       robot(link("a", "<collision><geometry><box size='1 inf 1'/></geometry></collision>")),
       "link `a` collision geometry box size `1 inf 1` is not a finite number"},
      {"words.urdf",
       robot(link("a") + link("b", inertial("1")) +
             joint("j", "a", "b", "revolute", "<limit lower='-1' upper='one' effort='1' velocity='1'/>")),
       "joint `j` limit upper `one` is not a finite number"},
      {"pipe.urdf", "", "URDF file 'urdf/pipe.urdf'"},
      {"folder.urdf", "", "URDF file 'urdf/folder.urdf' is not a regular file"},
      {"missing.urdf", "", "cannot open URDF file 'urdf/missing.urdf': No such file or directory"},
  };
  for (const auto& c : cases)
    if (!c.text.empty()) files.write("assets/urdf/" + c.file, c.text);
  files.fifo("assets/urdf/pipe.urdf");
  fs::create_directories(files.dir / "assets/urdf/folder.urdf");
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const json answer = spawn_urdf("urdf/" + c.file);
    ASSERT_TRUE(answer.contains("message")) << answer;
    const std::string message = answer["message"];
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_NE(message.find(c.file), std::string::npos) << message;
    // Named by its path below the asset folder, never where the server keeps it.
    EXPECT_EQ(message.find(files.dir.string()), std::string::npos) << message;
  }
  // The same message is the robot's load error.
  const json errors = call("session.state", nullptr)["data"].value("errors", json::array());
  ASSERT_FALSE(errors.empty());
  for (const json& e : errors) {
    EXPECT_NE(e.get<std::string>().find("Load Error: URDF robot not spawned: "), std::string::npos)
        << e;
    EXPECT_EQ(e.get<std::string>().find(files.dir.string()), std::string::npos) << e;
  }
  EXPECT_NE(spawn_urdf("urdf/pipe.urdf")["message"].get<std::string>().find("is not a regular file"),
            std::string::npos);
  expect_steps();
}

// A 10,000-link chain loads, spawns and steps; one with more movable joints than the physics
// can step in time is refused by its budget.
TEST_F(AssetLoader, LongChainsLoadAndStep) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Ten times slower under a sanitizer: a shorter chain keeps the check of every link in time.
  constexpr int kLinks = 2000;
#else
  constexpr int kLinks = 10000;
#endif
  files.write("assets/urdf/chain.urdf", chain(kLinks, "fixed"));
  files.write("assets/urdf/moving.urdf", chain(1002, "revolute"));
  start();
  const std::string refused = spawn_urdf("urdf/moving.urdf").value("message", "");
  EXPECT_NE(refused.find("URDF file urdf/moving.urdf: 1001 movable joints, above the budget of "
                         "1000 movable joints"),
            std::string::npos)
      << refused;
  const json answer = spawn_urdf("urdf/chain.urdf");
  ASSERT_TRUE(answer.contains("data")) << answer;
  for (int i = 0; i < 3; ++i) expect_steps();
  const std::string id = answer["data"];
  EXPECT_TRUE(call("object_" + id + ".position", nullptr).contains("data"));
}

}  // namespace

namespace {

// A glTF scene of `depth` nodes, each the only child of the one before.
std::string nested_nodes(int depth) {
  std::ostringstream out;
  out << R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[)";
  for (int i = 0; i < depth; ++i) {
    if (i) out << ',';
    out << R"({"name":"n)" << i << '"';
    if (i + 1 < depth) out << R"(,"children":[)" << i + 1 << ']';
    out << '}';
  }
  out << "]}";
  return out.str();
}

// A glTF scene whose materials use `uris` as their base colour images.
std::string textured(const std::vector<std::string>& uris) {
  std::ostringstream out;
  out << R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"name":"a"}],)"
      << R"("images":[)";
  for (std::size_t i = 0; i < uris.size(); ++i) out << (i ? "," : "") << R"({"uri":")" << uris[i] << "\"}";
  out << R"(],"textures":[)";
  for (std::size_t i = 0; i < uris.size(); ++i) out << (i ? "," : "") << R"({"source":)" << i << '}';
  out << R"(],"materials":[)";
  for (std::size_t i = 0; i < uris.size(); ++i)
    out << (i ? "," : "") << R"({"pbrMetallicRoughness":{"baseColorTexture":{"index":)" << i << "}}}";
  out << "]}";
  return out.str();
}


}  // namespace

// Placed scenes: broken ones are reported by name and leave no object, deep ones spawn, and the
// world steps on.
TEST_F(AssetLoader, HostileScenesAreRefusedOrSpawned) {
  // 2^31 elements claimed by an accessor over 36 bytes.
  const std::string huge_count = glb(
      R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
      R"("buffers":[{"byteLength":36}],"bufferViews":[{"buffer":0,"byteLength":36}],)"
      R"("accessors":[{"bufferView":0,"componentType":5126,"count":2147483648,"type":"VEC3"}]})",
      std::string(36, '\0'));
  files.write("assets/huge_count.glb", huge_count);
  files.write("assets/deep.gltf", nested_nodes(40000));
  fs::copy_file(fs::path(VSR_SOURCE_DIR) / "src/tests/fixtures/images/black_8192.png",
                files.dir / "assets/black.png");
  fs::copy_file(files.dir / "assets/black.png", files.dir / "assets/black2.png");
  std::vector<std::string> uris(12, "black.png");
  uris.push_back("black2.png");
  files.write("assets/images.gltf", textured(uris));
  files.fifo("assets/pipe.glb");
  files.write("assets/deep_extras.glb",
              counted(1, 1, 3, 0, repeat("[", 30000) + repeat("]", 30000)));
  files.write("assets/primitives.glb", counted(1, 5000, 3, 0));
  files.write("assets/materials.glb", counted(1, 1, 3, 1000000));
  // 1.2 MB of positions, placed by 500 nodes: 600 MB once spawned.
  files.write("assets/placed.glb", counted(500, 1, 100000, 0));
  std::ofstream(files.dir / "assets/sparse.glb").close();
  fs::resize_file(files.dir / "assets/sparse.glb", std::uintmax_t(1) << 30);
  start();
  struct Case {
    std::string mesh;
    std::string error;  // empty: spawns
  };
  const std::vector<Case> cases = {
      {"huge_count.glb", "accessor 0 reads past its buffer view"},
      {"images.gltf",
       "image `black2.png` (8192x8192) takes the decoded images above the budget of 268435456 "
       "bytes per scene"},
      {"pipe.glb", "is not a regular file"},
      {"sparse.glb", "is 1073741824 bytes, above the budget of 268435456 bytes"},
      {"deep_extras.glb", "JSON nests deeper than 128 levels at line 1"},
      {"primitives.glb",
       "more than 4096 primitives, above the budget of 4096 primitives per scene"},
      {"materials.glb", "more than 4096 materials, above the budget of 4096 materials per scene"},
      {"placed.glb", "the geometry its nodes place is above the budget of 536870912 bytes"},
      {"deep.gltf", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mesh);
    const json answer = call("map.spawn", {{"mesh", c.mesh}});
    ASSERT_TRUE(answer.contains("data")) << answer;
    const std::string id = answer["data"];
    if (!c.error.empty()) {
      EXPECT_TRUE(sim_->wait_log("could not be loaded: ")) << c.mesh;
      EXPECT_TRUE(sim_->wait_log("scene `" + c.mesh + "`: ")) << c.mesh;
      EXPECT_TRUE(sim_->wait_log(c.error)) << c.error;
      continue;
    }
    // The deep scene spawns its 40,000 nodes below the object.
    bool bounded = false;
    for (int i = 0; i < 200 && !bounded; ++i) {
      expect_steps();
      bounded = call("object_" + id + ".position", nullptr).contains("data");
    }
    EXPECT_TRUE(bounded);
  }
  expect_steps();
}

// Meshes: the importer opens no file outside the asset folder (an OBJ's material library that
// would block if opened), no pipe, and nothing above the mesh budgets. Files it would crash or
// stall on (a PLY face past the last vertex, COLLADA nodes nested 100,000 deep, an instance
// fan-out of a million nodes, an OBJ polygon of two million corners) are refused before it sees
// them. Errors name the file as the user named it below the asset folder, and the world steps on.
TEST_F(AssetLoader, MeshFilesAreConfined) {
  const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\nf 1 2 4\n";
  files.write("assets/urdf/escape.obj", "mtllib ../../../outside/x.mtl\nusemtl m\n" + triangle);
  files.fifo("outside/x.mtl");
  files.fifo("assets/urdf/pipe.stl");
  std::ofstream(files.dir / "assets/urdf/big.stl").close();
  fs::resize_file(files.dir / "assets/urdf/big.stl", 84 + 50 * 2000000);
  auto with_mesh = [&](const std::string& urdf, const std::string& mesh) {
    files.write("assets/urdf/" + urdf, robot(link("a", "<collision><geometry><mesh filename='" +
                                                           mesh + "'/></geometry></collision>")));
  };
  const std::string ply_head =
      "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
      "property float z\nelement face 4\nproperty list uchar int vertex_indices\nend_header\n"
      "0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 0 3 2\n";
  files.write("assets/urdf/good.ply", ply_head + "3 1 2 3\n");
  files.write("assets/urdf/past.ply", ply_head + "3 1 2 4\n");
  files.write("assets/urdf/deep.dae", "<COLLADA><library_visual_scenes><visual_scene id='s'>" +
                                          repeat("<node>", 100000) + repeat("</node>", 100000) +
                                          "</visual_scene></library_visual_scenes></COLLADA>");
  std::string fan = "<COLLADA><library_nodes><node id='n0'/>";
  for (int l = 1; l <= 6; ++l)
    fan += "<node id='n" + std::to_string(l) + "'>" +
           repeat("<instance_node url='#n" + std::to_string(l - 1) + "'/>", 10) + "</node>";
  files.write("assets/urdf/fan.dae",
              fan +
                  "</library_nodes><library_visual_scenes><visual_scene id='s'><node>"
                  "<instance_node url='#n6'/></node></visual_scene></library_visual_scenes>"
                  "</COLLADA>");
  files.write("assets/urdf/polygon.obj",
              "v 0 0 0\nv 1 0 0\nv 0 1 0\nf" + repeat(" 1 2 3", 2000000 / 3) + "\n");
  for (const char* mesh : {"escape.obj", "pipe.stl", "big.stl", "good.ply", "past.ply", "deep.dae",
                           "fan.dae", "polygon.obj", "missing.stl"})
    with_mesh(fs::path(mesh).stem().string() + ".urdf", mesh);
  start();
  struct Case {
    std::string urdf;
    std::string error;  // empty: spawns
  };
  const std::vector<Case> cases = {
      {"pipe.urdf", "mesh file 'urdf/pipe.stl' is not a regular file"},
      {"big.urdf",
       "mesh file 'urdf/big.stl' is 100000084 bytes, above the budget of 67108864 bytes"},
      {"escape.urdf", ""},
      {"past.urdf", "mesh file 'urdf/past.ply': PLY face 3 names vertex 4 of 4"},
      {"deep.urdf", "mesh file 'urdf/deep.dae': COLLADA elements nested more than 1088 deep"},
      {"fan.urdf",
       "mesh file 'urdf/fan.dae': places more than 100000 nodes (every instance counted), above "
       "the budget of 100000 nodes"},
      {"polygon.urdf",
       "mesh file 'urdf/polygon.obj': line 4: a polygon of 1999998 corners, above the budget of "
       "1024 corners"},
      {"missing.urdf", "cannot open mesh file 'urdf/missing.stl': No such file or directory"},
      {"good.urdf", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urdf);
    const json answer = spawn_urdf("urdf/" + c.urdf);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.contains("data")) << answer;
    } else {
      const std::string message = answer.value("message", "");
      EXPECT_NE(message.find(c.error), std::string::npos) << answer;
      EXPECT_EQ(message.find(files.dir.string()), std::string::npos) << message;
    }
  }
  EXPECT_TRUE(sim_->wait_log("x.mtl` is outside the asset folder"));
  expect_steps();
}

// A map file far above the scene budget (sparse, so it costs no disk) ends the headless run
// with an error that names the file and the budget, instead of running on without a map.
TEST_F(AssetLoader, HugeMapIsRefusedByItsBudget) {
  std::ofstream(files.dir / "assets/huge.glb").close();
  fs::resize_file(files.dir / "assets/huge.glb", std::uintmax_t(1) << 30);
  auto sim = ws_test::Simulator::start(0, {"--map", "assets/huge.glb"}, files.dir);
  ASSERT_TRUE(sim) << sim.error();
  EXPECT_TRUE((*sim)->wait_log("map could not be loaded: cannot load scene `huge.glb`: scene file '"));
  EXPECT_TRUE((*sim)->wait_log("huge.glb' is 1073741824 bytes, above the budget of 268435456 bytes"));
  EXPECT_TRUE((*sim)->wait_log("the world could not be loaded"));
}

// A feature whose properties nest 100,000 deep ends the headless run with the reason, refused
// before the JSON reader recurses on it.
TEST_F(AssetLoader, DeepGeoJsonIsRefusedAtStart) {
  std::string deep = R"({"type":"FeatureCollection","features":[{"type":"Feature",)"
                     R"("properties":{"a":)";
  deep += repeat("[", 100000) + repeat("]", 100000);
  deep += R"(},"geometry":null}]})";
  files.write("assets/deep.geojson", deep);
  auto sim =
      ws_test::Simulator::start(0, {"--no-script", "--osm", "assets/deep.geojson"}, files.dir);
  ASSERT_TRUE(sim) << sim.error();
  EXPECT_TRUE((*sim)->wait_log("Couldn't parse geojson."));
  EXPECT_TRUE((*sim)->wait_log("JSON nests deeper than 128 levels at line 1"));
  EXPECT_TRUE((*sim)->wait_log("the world could not be loaded"));
}

// A settings file that is a named pipe, a link to a device, far above its budget or a folder
// neither blocks nor aborts the start: it is set aside by name and reason (a link itself, not
// the device), and the simulator serves and steps.
TEST_F(AssetLoader, SettingsThatAreNotFilesLeaveTheStartRunning) {
  for (const auto& c : test::not_regular_files(1u << 20)) {
    SCOPED_TRACE(c.name);
    const fs::path base = files.dir / c.name;
    const fs::path file = base / "editor-configs" / "editor-settings.ron";
    fs::create_directories(file.parent_path());
    c.make(file);
    ::setenv("VASTREL_ASSET_BASE", base.c_str(), 1);
    start();
    ::unsetenv("VASTREL_ASSET_BASE");
    EXPECT_TRUE(sim_->wait_log("failed to load editor-settings from "));
    EXPECT_TRUE(sim_->wait_log(c.error));
    expect_steps();
    peer_.reset();
    sim_.reset();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    ASSERT_TRUE(fs::is_character_file(fs::symlink_status("/dev/zero")));
  }
}

// A GeoJSON building of a million vertices is skipped by its budget, named in the log, and the
// rest of the world is built and steps.
TEST_F(AssetLoader, HugeGeoJsonOutlinesAreSkippedByName) {
  std::ostringstream out;
  out << R"({"type":"FeatureCollection","features":[{"type":"Feature","id":"huge",)"
      << R"("properties":{"building":"yes"},"geometry":{"type":"Polygon","coordinates":[[)";
  for (int i = 0; i < 1000000; ++i) {
    const double a = 6.283185307179586 * i / 1000000;
    out << (i ? "," : "") << '[' << 4.36 + 0.001 * std::cos(a) << ',' << 50.84 + 0.001 * std::sin(a)
        << ']';
  }
  out << R"(]]}},{"type":"Feature","id":"small","properties":{"building":"yes"},"geometry":)"
      << R"({"type":"Polygon","coordinates":[[[4.36,50.84],[4.3601,50.84],[4.3601,50.8401],)"
      << R"([4.36,50.84]]]}}]})";
  files.write("assets/city.geojson", out.str());
  start({"--no-script", "--osm", "assets/city.geojson"});
  EXPECT_TRUE(sim_->wait_log(
      "feature huge skipped: 1000000 positions, above the budget of 100000 positions per feature",
      120s));
  expect_steps();
}

namespace {

// Resident memory of a process, in MiB.
double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return -1;
}

std::string mesh_visual(const std::string& scale) {
  return "<visual><geometry><mesh filename='package://p/big.stl' scale='" + scale +
         "'/></geometry></visual>";
}

}  // namespace

// One mesh file is decoded once for everything that shows it: 60 visuals of one link, a robot
// of 12 links showing it at 12 scales, and 80 placed copies of one model cost about one mesh,
// not one per use. A description that places more triangles than a robot may is refused by
// name, figure and limit, and one rewritten on disk is read again at the next spawn.
TEST_F(AssetLoader, OneMeshFileIsDecodedOnceForEveryUse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators hold freed memory back, so resident memory says nothing of
  // what a mesh costs; the sharing itself is checked in process by the mesh file tests.
  GTEST_SKIP() << "resident memory is measured in the build without sanitizers";
#endif
  // 100,000 triangles: about 8 MiB decoded, so a copy per use would cost hundreds of MiB.
  files.write("assets/urdf/m/big.stl", scattered_stl(100000));
  const std::string collision =
      "<collision><geometry><mesh filename='package://p/big.stl'/></geometry></collision>";
  files.write("assets/urdf/many.urdf",
              robot(link("a", inertial("1") + repeat(mesh_visual("1 1 1"), 60) + collision)));
  std::string scaled = link("l0", inertial("1"));
  for (int i = 1; i < 12; ++i) {
    const std::string s = std::to_string(0.5 + 0.1 * i);
    scaled += link("l" + std::to_string(i),
                   inertial("1") + mesh_visual(s + " " + s + " 1") +
                       "<collision><geometry><mesh filename='package://p/big.stl' scale='" + s +
                       " 1 " + s + "'/></geometry></collision>");
    scaled += joint("j" + std::to_string(i), "l0", "l" + std::to_string(i), "fixed");
  }
  files.write("assets/urdf/scales.urdf", robot(scaled));
  // 161 visuals of 100,000 triangles: above the 16 million a robot may place.
  files.write("assets/urdf/wide.urdf", robot(link("a", repeat(mesh_visual("1 1 1"), 161))));
  // 300,000 vertices: about 7 MiB decoded.
  files.write("assets/model.glb", counted(1, 1, 300000, 0));
  start();
  expect_steps();

  struct Case {
    std::string what;
    std::function<void()> act;
    double at_most_mib;  // growth of the resident memory; one copy per use is far above it
  };
  auto spawn_robot = [&](const std::string& urdf) {
    const json answer = spawn_urdf(urdf, "urdf/m");
    ASSERT_TRUE(answer.contains("data")) << answer;
  };
  const std::vector<Case> cases = {
      {"60 visuals of one file", [&] { spawn_robot("urdf/many.urdf"); }, 100},
      {"12 scales of that file", [&] { spawn_robot("urdf/scales.urdf"); }, 40},
      {"a second robot of 60 visuals", [&] { spawn_robot("urdf/many.urdf"); }, 40},
      {"the first copy of a model",
       [&] { ASSERT_TRUE(call("map.spawn", {{"mesh", "model.glb"}}).contains("data")); }, 100},
      {"79 more copies",
       [&] {
         for (int i = 0; i < 79; ++i)
           ASSERT_TRUE(call("map.spawn", {{"mesh", "model.glb"}}).contains("data"));
       },
       60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double before = rss_mib(sim_->pid());
    c.act();
    for (int i = 0; i < 3; ++i) expect_steps();
    const double grown = rss_mib(sim_->pid()) - before;
    EXPECT_LT(grown, c.at_most_mib) << grown << " MiB";
  }

  const json wide = spawn_urdf("urdf/wide.urdf", "urdf/m");
  ASSERT_TRUE(wide.contains("message")) << wide;
  const std::string refused = wide["message"];
  for (const std::string part :
       {"mesh file 'urdf/m/big.stl'", "places 16100000 triangles",
        "above the budget of 16000000 triangles per robot"})
    EXPECT_NE(refused.find(part), std::string::npos) << refused;

  // A description rewritten while a robot made from it lives is read again.
  auto arm = [&](int joints) {
    std::string text = link("base", inertial("1"));
    for (int i = 1; i <= joints; ++i)
      text += link("l" + std::to_string(i), inertial("1")) +
              joint("j" + std::to_string(i), "base", "l" + std::to_string(i), "revolute",
                    "<axis xyz='0 0 1'/><limit lower='-1' upper='1' effort='1' velocity='1'/>");
    files.write("assets/urdf/arm.urdf", robot(text));
  };
  auto joints_of_new_robot = [&] {
    const json answer = spawn_urdf("urdf/arm.urdf");
    if (!answer.contains("data")) return std::string(answer.dump());
    const std::string id = answer["data"];
    for (int i = 0; i < 100; ++i) {
      const std::string message =
          call("object_" + id + ".actuator_control", json::array({1, 1, 1, 1, 1, 1, 1}))
              .value("message", "");
      if (message.find("still loading") == std::string::npos) return message;
      expect_steps();
    }
    return std::string("still loading");
  };
  arm(1);
  EXPECT_NE(joints_of_new_robot().find("expected 1 actuator values"), std::string::npos);
  arm(3);
  EXPECT_NE(joints_of_new_robot().find("expected 3 actuator values"), std::string::npos);
  expect_steps();
}

// A script's robot read counts against the eval's limit: an eval spawning a robot of one large
// STL at 30 scales answers with the robot or an error naming the file (the file is decoded once,
// whatever the scale), another client's call sent meanwhile is answered, and the world runs on.
TEST_F(AssetLoader, AScriptsHeavyRobotAnswersWithTheRobotOrANamedErrorAndTheWorldRunsOn) {
  files.write("assets/urdf/m/big.stl", scattered_stl(500000));
  std::string scaled = link("l0", inertial("1"));
  for (int i = 1; i <= 30; ++i) {
    const std::string n = std::to_string(i), s = std::to_string(0.5 + 0.05 * i);
    scaled += link("l" + n, inertial("1") + mesh_visual(s + " " + s + " " + s)) +
              joint("j" + n, "l0", "l" + n, "fixed");
  }
  files.write("assets/urdf/scales.urdf", robot(scaled));
  start();
  expect_steps();
  auto other = Peer::start(sim_->url());
  ASSERT_TRUE(other) << other.error();
  peer_->send({{"op", "rpc"},
               {"method", "script.eval"},
               {"tag", 500},
               {"data",
                {{"code",
                  "local ok, r = pcall(sim.map.spawn_urdf, {robot_id = 4, urdf_path = "
                  "'urdf/scales.urdf', mesh_dir = 'urdf/m', position = {x = 0, y = 0, z = 1}}) "
                  "return {ok = ok, robot = tostring(r)}"}}}});
  std::this_thread::sleep_for(100ms);
  const json state = (*other)->call("session.state", nullptr, false, 60s);
  EXPECT_TRUE(state.contains("data")) << state;
  const auto answer = peer_->wait_for([](const json& e) { return e.value("tag", 0) == 500; }, 60s);
  ASSERT_TRUE(answer) << "no answer to the eval";
  ASSERT_EQ((*answer).value("event", ""), "rpc") << *answer;
  const json out = (*answer)["data"];
  if (out.value("ok", false)) {
    EXPECT_EQ(call("object_" + out.value("robot", "") + ".position", nullptr).count("data"), 1u);
  } else {
    const std::string message = out.value("robot", "");
    EXPECT_NE(message.find("urdf/scales.urdf"), std::string::npos) << message;
  }
  expect_steps();
}
