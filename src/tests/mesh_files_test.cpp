// Mesh files read through the mesh importer (STL, OBJ, PLY, COLLADA), hostile ones included:
// each case is a small file written here, read by the real reader on its own and as a URDF
// robot's mesh. A file the importer would crash or stall on, or that would cost more than its
// budget, is refused before the importer sees it, with an error that names the file relative to
// the asset folder and the budget; good files of every format load.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "physics_app.hpp"
#include "platform/meshes/mesh_cache.hpp"
#include "platform/meshes/mesh_check.hpp"
#include "platform/meshes/mesh_import.hpp"
#include "vehicles/urdf/robot.hpp"
#include "vehicles/urdf/urdf_loader.hpp"

namespace {

namespace fs = std::filesystem;
using meshes::MeshBudget;

// A scratch asset folder, removed with the object.
struct Assets {
  fs::path root;
  Assets() {
    char pattern[] = "/tmp/vastrel-meshes-XXXXXX";
    root = mkdtemp(pattern) ? fs::path(pattern) : fs::path();
    fs::create_directories(root / "urdf" / "m");
  }
  ~Assets() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string& path, const std::string& bytes) const {
    std::ofstream(root / path, std::ios::binary) << bytes;
  }
};

const std::string kTetraObj =
    "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";

std::string ply_ascii(const std::string& faces, std::size_t face_count) {
  return "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
         "property float z\nelement face " +
         std::to_string(face_count) +
         "\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n" +
         faces;
}

std::string ply_binary(std::uint32_t declared_faces, int bad_index) {
  std::string out =
      "ply\nformat binary_little_endian 1.0\nelement vertex 4\nproperty float x\n"
      "property float y\nproperty float z\nelement face " +
      std::to_string(declared_faces) + "\nproperty list uchar int vertex_indices\nend_header\n";
  const float v[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  out.append(reinterpret_cast<const char*>(v), sizeof v);
  const int faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, bad_index}};
  for (const auto& f : faces) {
    out.push_back(3);
    out.append(reinterpret_cast<const char*>(f), sizeof f);
  }
  return out;
}

std::string binary_stl(std::uint32_t declared, std::uint32_t stored) {
  std::string out(80, '\0');
  out.append(reinterpret_cast<const char*>(&declared), 4);
  const float tris[4][9] = {{0, 0, 0, 0, 1, 0, 1, 0, 0},
                            {0, 0, 0, 1, 0, 0, 0, 0, 1},
                            {0, 0, 0, 0, 0, 1, 0, 1, 0},
                            {1, 0, 0, 0, 1, 0, 0, 0, 1}};
  for (std::uint32_t i = 0; i < stored; ++i) {
    const float normal[3] = {0, 0, 0};
    out.append(reinterpret_cast<const char*>(normal), sizeof normal);
    out.append(reinterpret_cast<const char*>(tris[i % 4]), sizeof tris[0]);
    out.append(2, '\0');
  }
  return out;
}

// A COLLADA document with one tetrahedron geometry `g`, library nodes and a visual scene.
std::string collada(const std::string& library_nodes, const std::string& scene,
                    const std::string& p = "0 2 1 0 1 3 0 3 2 1 2 3") {
  return R"(<?xml version="1.0"?><COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">)"
         R"(<library_geometries><geometry id="g"><mesh><source id="pos">)"
         R"(<float_array id="pa" count="12">0 0 0 1 0 0 0 1 0 0 0 1</float_array>)"
         R"(<technique_common><accessor source="#pa" count="4" stride="3"><param name="X" type="float"/>)"
         R"(<param name="Y" type="float"/><param name="Z" type="float"/></accessor></technique_common>)"
         R"(</source><vertices id="v"><input semantic="POSITION" source="#pos"/></vertices>)"
         R"(<triangles count="4"><input semantic="VERTEX" source="#v" offset="0"/><p>)" +
         p + R"(</p></triangles></mesh></geometry></library_geometries><library_nodes>)" +
         library_nodes + R"(</library_nodes><library_visual_scenes><visual_scene id="s">)" + scene +
         R"(</visual_scene></library_visual_scenes><scene><instance_visual_scene url="#s"/></scene></COLLADA>)";
}

// `levels` of library nodes, each placing the one below `fan` times; the lowest places `g`.
std::string fan_out(int levels, int fan) {
  std::string nodes = R"(<node id="n0"><instance_geometry url="#g"/></node>)";
  for (int l = 1; l <= levels; ++l) {
    nodes += "<node id=\"n" + std::to_string(l) + "\">";
    for (int k = 0; k < fan; ++k)
      nodes += "<instance_node url=\"#n" + std::to_string(l - 1) + "\"/>";
    nodes += "</node>";
  }
  return collada(nodes, "<node><instance_node url=\"#n" + std::to_string(levels) + "\"/></node>");
}

std::string nested_nodes(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) open += "<node>", close += "</node>";
  return collada("", open + R"(<instance_geometry url="#g"/>)" + close);
}

// A cone: a polygon of `corners` round its base and triangles to its apex.
std::string cone_obj(int corners) {
  std::ostringstream out;
  for (int i = 0; i < corners; ++i)
    out << "v " << std::cos(6.2831853 * i / corners) << ' ' << std::sin(6.2831853 * i / corners)
        << " 0\n";
  out << "v 0 0 1\nf";
  for (int i = corners; i >= 1; --i) out << ' ' << i;
  out << '\n';
  for (int i = 1; i <= corners; ++i)
    out << "f " << i << ' ' << i % corners + 1 << ' ' << corners + 1 << '\n';
  return out.str();
}

std::string repeat(const std::string& head, const std::string& line, int times) {
  std::string out = head;
  out.reserve(head.size() + line.size() * times);
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

struct Case {
  std::string file;  // below urdf/m
  std::function<std::string()> bytes;
  std::string error;          // empty: loads
  std::size_t triangles = 0;  // when it loads
  std::function<void(MeshBudget&)> budget = nullptr;
  std::string extra_file = {}, extra_bytes = {};  // a file the mesh names
};

std::vector<Case> cases() {
  return {
      // PLY
      {"tetra.ply", [] { return ply_ascii("3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n", 4); }, "", 4},
      {"past_last.ply", [] { return ply_ascii("3 0 1 4\n", 1); }, "PLY face 0 names vertex 4 of 4"},
      {"binary.ply", [] { return ply_binary(4, 3); }, "", 4},
      {"binary_past_last.ply", [] { return ply_binary(4, 7); }, "PLY face 3 names vertex 7 of 4"},
      {"binary_claims.ply", [] { return ply_binary(2000000000u, 3); },
       "2000000000 triangles, above the budget of 1000000 triangles"},
      {"truncated.ply", [] { return ply_binary(5, 3); }, "PLY ends"},
      {"twice.ply",
       [] {
         std::string s = ply_ascii("3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n", 4);
         return s.insert(s.find("element face"), "element vertex 9\nproperty float x\n");
       },
       "PLY element `vertex` is declared twice"},
      {"huge_polygon.ply", [] { return ply_ascii("255 0 1 2\n", 1); },
       "a polygon of 255 corners, above the budget of 64 corners", 0,
       [](MeshBudget& b) { b.polygon_corners = 64; }},
      // COLLADA
      {"tetra.dae", [] { return collada("", R"(<node><instance_geometry url="#g"/></node>)"); }, "",
       4},
      {"deep.dae", [] { return nested_nodes(100000); },
       "COLLADA elements nested more than 1088 deep"},
      {"fan.dae", [] { return fan_out(4, 10); }, "", 40000},
      {"fan_million.dae", [] { return fan_out(6, 10); },
       "places more than 100000 nodes (every instance counted), above the budget of 100000 nodes"},
      {"cycle.dae",
       [] {
         return collada(
             R"(<node id="a"><instance_node url="#b"/></node><node id="b"><instance_node url="#a"/></node>)",
             R"(<node><instance_node url="#a"/></node>)");
       },
       "COLLADA nodes instance each other in a cycle"},
      {"chain.dae",
       [] {
         std::string nodes = R"(<node id="n0"><instance_geometry url="#g"/></node>)";
         for (int i = 1; i <= 300; ++i)
           nodes += "<node id=\"n" + std::to_string(i) + "\"><instance_node url=\"#n" +
                    std::to_string(i - 1) + "\"/></node>";
         return collada(nodes, R"(<node><instance_node url="#n300"/></node>)");
       },
       "nodes nested more than 256 deep, above the budget of 256 levels"},
      {"index.dae",
       [] {
         return collada("", R"(<node><instance_geometry url="#g"/></node>)",
                        "0 2 1 0 1 3 0 3 2 1 2 9");
       },
       "COLLADA <triangles> names element 9 of a source of 4"},
      {"short.dae",
       [] { return collada("", R"(<node><instance_geometry url="#g"/></node>)", "0 2 1"); },
       "COLLADA <triangles> needs 12 indices and holds 3"},
      {"skin.dae",
       [] {
         std::string s = collada(R"(<node id="n0"><instance_controller url="#c"/></node>)",
                                 R"(<node><instance_node url="#n0"/></node>)");
         return s.insert(s.find("<library_nodes>"),
                         R"(<library_controllers><controller id="c"><skin source="#g"/>)"
                         R"(</controller></library_controllers>)");
       },
       "COLLADA skins and morphs (<controller>) are not read"},
      {"broken.dae", [] { return std::string("<COLLADA><library_geometries>"); },
       "COLLADA is not well-formed XML"},
      // OBJ
      {"tetra.obj", [] { return kTetraObj; }, "", 4},
      {"cone.obj", [] { return cone_obj(1000); }, "", 1998},
      {"corners.obj",
       [] { return repeat("v 0 0 0\nv 1 0 0\nv 0 1 0\nf", " 1 2 3", 2000000 / 3) + "\n"; },
       "line 4: a polygon of 1999998 corners, above the budget of 1024 corners"},
      {"past_last.obj", [] { return "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n"; },
       "line 4: a corner names vertex 9 of 3"},
      {"before_first.obj", [] { return "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 -4\n"; },
       "line 4: corner `-4` names an element before the first"},
      {"many_faces.obj", [] { return repeat(kTetraObj, "f 1 2 3\n", 2000); },
       "triangles, above the budget of 1000 triangles", 0,
       [](MeshBudget& b) { b.triangles = 1000; }},
      {"materials.obj", [] { return "mtllib many.mtl\nusemtl m0\n" + kTetraObj; },
       "material library 'urdf/m/many.mtl': 1025 materials, above the budget of 1024 materials", 0,
       nullptr, "many.mtl", repeat("", "newmtl m\nKd 1 0 0\n", 1000000)},
      {"switches.obj", [] { return repeat(kTetraObj, "usemtl a\nf 1 2 3\n", 1100); },
       "1025 meshes (objects, groups and material changes), above the budget of 1024 meshes"},
      {"decoded.obj", [] { return repeat(kTetraObj, "f 1 2 3\n", 20000); },
       "MiB, above the budget of 4 MiB", 0, [](MeshBudget& b) { b.decoded_bytes = 4 << 20; }},
      // STL
      {"tetra.stl", [] { return binary_stl(4, 4); }, "", 4},
      {"claims.stl", [] { return binary_stl(0x7fffffffu, 4); },
       "neither a binary STL (its size does not match its triangle count) nor an ASCII STL"},
      {"wrapped.stl", [] { return binary_stl(2147483652u, 4); },
       "binary STL declares 2147483652 triangles, more than its 284 bytes hold"},
      {"ascii.stl",
       [] {
         std::string s = "solid t\n";
         const char* tris[4] = {"0 0 0 0 1 0 1 0 0", "0 0 0 1 0 0 0 0 1", "0 0 0 0 0 1 0 1 0",
                                "1 0 0 0 1 0 0 0 1"};
         for (const char* t : tris) {
           std::istringstream in(t);
           s += "facet normal 0 0 0\nouter loop\n";
           for (int k = 0; k < 3; ++k) {
             std::string x, y, z;
             in >> x >> y >> z;
             s += "vertex " + x + " " + y + " " + z + "\n";
           }
           s += "endloop\nendfacet\n";
         }
         return s + "endsolid t\n";
       },
       "", 4},
      {"four.stl",
       [] {
         return std::string(
             "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
             "vertex 1 1 0\nendloop\nendfacet\nendsolid t\n");
       },
       "ASCII STL facet of more than 3 vertices"},
      {"flat.stl", [] { return binary_stl(1, 1); }, "convex hull is flat or empty"},
      // Other formats the importer knows are not read.
      {"model.3ds", [] { return std::string("MM"); },
       "the format `.3ds` is not read (the mesh formats are STL .stl, OBJ .obj, PLY .ply and "
       "COLLADA .dae)"},
  };
}

TEST(MeshFiles, EachFormatLoadsOrIsRefusedByName) {
  Assets assets;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.file);
    assets.write("urdf/m/" + c.file, c.bytes());
    if (!c.extra_file.empty()) assets.write("urdf/m/" + c.extra_file, c.extra_bytes);
    MeshBudget budget;
    if (c.budget) c.budget(budget);
    const auto read = meshes::read_mesh_file(
        assets.root, fs::canonical(assets.root / "urdf/m" / c.file), {1, 1, 1}, budget);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->mesh.triangle_count(), c.triangles);
      EXPECT_TRUE(read->mesh.validate());
      EXPECT_GE(read->hull.size(), 4u);
      continue;
    }
    ASSERT_FALSE(read) << "loaded";
    EXPECT_NE(read.error().find("mesh file 'urdf/m/" + c.file + "'"), std::string::npos)
        << read.error();
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    EXPECT_EQ(read.error().find(assets.root.string()), std::string::npos) << read.error();
  }
}

// The same files as a robot's collision and visual mesh: the description loads with the mesh's
// hull, or is refused with the mesh's error.
TEST(MeshFiles, RobotsWithTheseMeshesLoadOrAreRefused) {
  Assets assets;
  for (const Case& c : cases()) {
    if (c.budget) continue;  // the robot loader has its own budgets
    SCOPED_TRACE(c.file);
    assets.write("urdf/m/" + c.file, c.bytes());
    if (!c.extra_file.empty()) assets.write("urdf/m/" + c.extra_file, c.extra_bytes);
    const std::string mesh = "<geometry><mesh filename='package://p/" + c.file + "'/></geometry>";
    assets.write("urdf/robot.urdf", "<robot name='r'><link name='a'><visual>" + mesh +
                                        "</visual><collision>" + mesh +
                                        "</collision></link></robot>");
    const auto loaded = urdf_loader::load_description(assets.root, "urdf/robot.urdf", "urdf/m");
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      const auto& link = (*loaded)->links.at(0);
      ASSERT_EQ(link.shapes.size(), 1u);
      EXPECT_GE(link.shapes[0].points.size(), 4u);
      EXPECT_LE(link.shapes[0].points.size(), 3 * c.triangles);
      EXPECT_EQ(link.visuals.at(0).mesh->triangle_count(), c.triangles);
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find(c.error), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find("'urdf/m/" + c.file + "'"), std::string::npos) << loaded.error();
  }
}

// The checker alone, on every prefix of good files: truncations are refused or read, never
// read past their end (the sanitizer builds catch that).
TEST(MeshFiles, TruncatedFilesAreRefusedCleanly) {
  const std::vector<std::pair<meshes::MeshFormat, std::string>> files = {
      {meshes::MeshFormat::Ply, ply_binary(4, 3)},
      {meshes::MeshFormat::Ply, ply_ascii("3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n", 4)},
      {meshes::MeshFormat::Stl, binary_stl(4, 4)},
      {meshes::MeshFormat::Obj, kTetraObj},
      {meshes::MeshFormat::Collada, collada("", R"(<node><instance_geometry url="#g"/></node>)")},
  };
  for (const auto& [format, bytes] : files)
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      const std::string prefix = bytes.substr(0, n);  // a copy: no bytes after its end
      (void)meshes::check_mesh(format, prefix);
    }
  EXPECT_TRUE(meshes::check_mesh(meshes::MeshFormat::Ply, ply_binary(4, 3)));
}

// A description and its meshes stay while a robot uses them and go with the last one.
TEST(MeshFiles, MeshesGoWithTheirLastRobot) {
  Assets assets;
  assets.write("urdf/m/tetra.obj", kTetraObj);
  assets.write("urdf/robot.urdf",
               "<robot name='r'><link name='a'><inertial><mass value='1'/><inertia ixx='0.01' "
               "ixy='0' ixz='0' iyy='0.01' iyz='0' izz='0.01'/></inertial><visual><geometry><mesh "
               "filename='tetra.obj'/></geometry></visual><collision><geometry><mesh "
               "filename='tetra.obj'/></geometry></collision></link></robot>");
  framework::App app;
  test::add_physics(app);
  app.add_plugin(drone::urdf::urdf_robot_plugin());
  framework::World& world = app.world();
  world.resource<urdf_loader::UrdfLoaderSettings>().asset_root = assets.root;
  auto frame = [&] {
    app.update();
    world.run_schedule(vastrel_sim::time::kPhysicsSchedule);
  };
  auto spawn = [&] {
    return world.spawn_with(framework::Transform::from_xyz(0, 1, 0),
                            drone::urdf::UrdfRobotLoading{"urdf/robot.urdf", "urdf/m"});
  };
  const framework::Entity a = spawn(), b = spawn();
  for (int i = 0; i < 3; ++i) frame();
  const auto& loaded = world.resource<urdf_loader::UrdfAssets>().loaded;
  ASSERT_EQ(loaded.size(), 1u);
  ASSERT_EQ(world.resource<urdf_loader::UrdfRobots>().size(), 2u);
  const std::weak_ptr<const urdf_loader::UrdfAsset> asset = loaded.begin()->second;
  world.despawn_recursive(a);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_FALSE(asset.expired());
  EXPECT_EQ(loaded.size(), 1u);
  world.despawn_recursive(b);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_TRUE(asset.expired());
  EXPECT_TRUE(loaded.empty());
  // Spawned again, it is read again.
  spawn();
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(world.resource<urdf_loader::UrdfRobots>().size(), 1u);
}

}  // namespace

namespace {

// Meshes through the shared cache: one decode per file while it is held, a file past the world
// budget refused by name, figure and limit, a rewritten file decoded again, and the budget back
// with the last user.
TEST(MeshFiles, OneDecodePerFileWithinTheWorldBudget) {
  Assets assets;
  assets.write("urdf/m/a.obj", kTetraObj);
  assets.write("urdf/m/b.stl", binary_stl(40, 40));
  const fs::path a = assets.root / "urdf/m/a.obj", b = assets.root / "urdf/m/b.stl";
  std::size_t size_a = 0;
  {
    render::HeldMeshes probe(std::size_t(1) << 30);
    meshes::MeshCache measure(probe);
    const auto held_a = measure.read(assets.root, a);
    ASSERT_TRUE(held_a) << held_a.error();
    size_a = probe.held();
  }
  ASSERT_GT(size_a, 0u);
  const std::size_t limit = 3 * size_a;
  render::HeldMeshes held(limit);
  meshes::MeshCache cache(held);
  auto first = cache.read(assets.root, a);
  ASSERT_TRUE(first) << first.error();
  struct Case {
    std::string what;
    fs::path file;
    std::string error;  // empty: read, shared with the first read when `same`
    bool same = false;
  };
  const std::vector<Case> cases = {
      {"the same file again", a, "", true},
      {"another file past the budget", b, "mesh file 'urdf/m/b.stl': its decoded meshes of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = cache.read(assets.root, c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->get() == first->get(), c.same);
      EXPECT_EQ(held.held(), size_a);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    EXPECT_NE(read.error().find(fmt::format("above the budget of {} bytes", limit)),
              std::string::npos)
        << read.error();
  }
  // Rewritten, the file is decoded again; the old mesh stays with whoever holds it.
  const std::shared_ptr<const meshes::ImportedMesh> old = *first;
  first = std::unexpected(std::string());
  assets.write("urdf/m/a.obj", kTetraObj + "f 2 3 4\n");
  auto again = cache.read(assets.root, a);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->get(), old.get());
  EXPECT_EQ((*again)->mesh.triangle_count(), old->mesh.triangle_count() + 1);
  EXPECT_GT(held.held(), size_a);
  again = std::unexpected(std::string());
  EXPECT_EQ(held.held(), size_a);
}

}  // namespace
