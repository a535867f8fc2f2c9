// The road network: adding roads, the mesher's pieces and the drawn road entities.
#include "world/worldgen/road_network/road_network.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "log_capture.hpp"
#include "platform/states/states.hpp"

using namespace worldgen::road_network;
using framework::App;

namespace {

// The 2-D network point of a world position.
Vec2 plane(render::Vec3 p) { return {-p.z, -p.x}; }

struct Extent {
  float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
};
Extent extent(const RoadPiece& p) {
  Extent e;
  for (const auto& v : p.mesh.positions) {
    const Vec2 q = plane(v);
    e.min_x = std::min(e.min_x, q.x), e.max_x = std::max(e.max_x, q.x);
    e.min_y = std::min(e.min_y, q.y), e.max_y = std::max(e.max_y, q.y);
  }
  return e;
}

std::size_t chains(const std::vector<RoadPiece>& ps) {
  return std::count_if(ps.begin(), ps.end(), [](const RoadPiece& p) { return p.type.has_value(); });
}

void add(RoadNetwork& n, Vec2 a, Vec2 b, bool highway = false) {
  auto r = n.add_road(a, b, highway);
  ASSERT_TRUE(r) << r.error().message();
}

void check_mesh(const RoadPiece& p) {
  const auto& m = p.mesh;
  ASSERT_TRUE(m.validate()) << m.validate().error();
  EXPECT_EQ(m.uvs.size(), m.positions.size());
  EXPECT_EQ(m.colors.size(), m.positions.size());
  for (const auto& v : m.positions) EXPECT_EQ(v.y, 0.0f);
  // Every triangle faces up.
  for (std::size_t i = 0; i < m.indices.size(); i += 3) {
    const auto a = m.positions[m.indices[i]], b = m.positions[m.indices[i + 1]],
               c = m.positions[m.indices[i + 2]];
    EXPECT_GE(render::cross(b - a, c - a).y, 0.0f);
  }
  for (std::size_t i = 0; i < m.positions.size(); ++i) {
    const Vec2 q = plane(m.positions[i]);
    EXPECT_FLOAT_EQ(m.uvs[i].x, 0.5f * q.x);
    if (!p.type) {
      EXPECT_EQ(m.colors[i].x, 0.0f);
    }
    if (p.type) {
      EXPECT_EQ(std::abs(m.colors[i].y), 0.5f);
    }
  }
}

}  // namespace

TEST(RoadNetwork, JunctionsAreReusedOrRefused) {
  RoadNetwork n;
  add(n, {0, 0}, {100, 0});
  EXPECT_EQ(n.road_graph().node_count(), 2u);
  EXPECT_EQ(n.road_graph().edge_count(), 1u);
  add(n, {100, 0}, {100, 50});  // reuses node 1
  EXPECT_EQ(n.road_graph().node_count(), 3u);
  EXPECT_EQ(n.road_graph().edge(1).source, 1u);

  const auto close = n.add_road({100.001f, 0}, {200, 0}, false);
  ASSERT_FALSE(close);
  EXPECT_EQ(
      close.error().message(),
      "Road junction at Vec2(100.001, 0.0) is too close to existing junction at NodeIndex(1)");

  // Exactly 10 m is accepted, 9.99 m refused.
  EXPECT_TRUE(n.add_road({0, -10}, {0, -60}, false));
  EXPECT_FALSE(n.add_road({-9.99f, 0}, {-60, 0}, false));

  // The same road again, either way round.
  const auto again = n.add_road({0, 0}, {100, 0}, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "Road junction between nodes NodeIndex(0) and NodeIndex(1) already exists");
  const auto swapped = n.add_road({100, 0}, {0, 0}, true);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "Road junction between nodes NodeIndex(1) and NodeIndex(0) already exists");

  // A new src with a refused dst leaves its junction behind; a later road may end on it.
  const std::size_t before = n.road_graph().node_count();
  EXPECT_FALSE(n.add_road({300, 300}, {100, 45}, false));
  EXPECT_EQ(n.road_graph().node_count(), before + 1);
  EXPECT_TRUE(n.add_road({300, 300}, {300, 400}, false));
  EXPECT_EQ(n.road_graph().edge_count(), 4u);
  // A road added changes the revision; a refused one leaves it (nothing to draw again).
  const auto r = n.revision();
  EXPECT_FALSE(n.add_road({0, 0}, {100, 0}, false));
  EXPECT_EQ(n.revision(), r);
  EXPECT_TRUE(n.add_road({300, 400}, {400, 400}, false));
  EXPECT_NE(n.revision(), r);
  EXPECT_EQ(vec2_text({12.5f, -3.0f}), "Vec2(12.5, -3.0)");
}

TEST(RoadMesher, StraightRoadsCornersAndJunctions) {
  EXPECT_TRUE(mesh_road_network(RoadNetwork{}).empty());

  {  // One road: butt ends where they were, no junction.
    RoadNetwork n;
    add(n, {0, 0}, {100, 0});
    const auto ps = mesh_road_network(n);
    ASSERT_EQ(ps.size(), 1u);
    check_mesh(ps[0]);
    const Extent e = extent(ps[0]);
    EXPECT_NEAR(e.min_x, 0.0f, 1e-4);
    EXPECT_NEAR(e.max_x, 100.0f, 1e-4);
    EXPECT_NEAR(e.max_y - e.min_y, 4.0f, 1e-4);
    // Markings advance by one per road width.
    float umax = 0;
    for (const auto& c : ps[0].mesh.colors) umax = std::max(umax, c.x);
    EXPECT_NEAR(umax, 25.0f, 1e-3);
    for (const auto& nm : ps[0].mesh.normals) EXPECT_GT(nm.y, 0.0f);
  }

  for (const bool highway : {false, true}) {  // A T: three pulled-back chains and a junction.
    RoadNetwork n;
    add(n, {0, 0}, {100, 0});
    add(n, {0, 0}, {-100, 0});
    add(n, {0, 0}, {0, 100}, highway);
    const auto ps = mesh_road_network(n);
    ASSERT_EQ(ps.size(), 4u);
    EXPECT_EQ(chains(ps), 3u);
    for (const auto& p : ps) check_mesh(p);
    const float back = (highway ? 6.5f : 4.0f) / 1.5f;
    EXPECT_NEAR(extent(ps[0]).min_x, back, 1e-3);
    EXPECT_NEAR(extent(ps[0]).max_y - extent(ps[0]).min_y, 4.0f, 1e-3);  // Normal stays 4 wide
    EXPECT_NEAR(extent(ps[1]).max_x, -back, 1e-3);
    EXPECT_NEAR(extent(ps[2]).min_y, back, 1e-3);
    EXPECT_EQ(ps[2].type, highway ? RoadType::Highway : RoadType::Normal);
    // Junction polygon: the hull of the six corners, 6.5 or 4 apart across each end.
    ASSERT_FALSE(ps[3].type);
    const Extent j = extent(ps[3]);
    const float half = (highway ? 6.5f : 4.0f) / 2;
    EXPECT_NEAR(j.min_x, -back, 1e-3);
    EXPECT_NEAR(j.max_x, back, 1e-3);
    EXPECT_NEAR(j.min_y, -half, 1e-3);
    EXPECT_NEAR(j.max_y, back, 1e-3);
  }

  {  // A square ring: one closed chain, no junction.
    RoadNetwork n;
    add(n, {0, 0}, {50, 0});
    add(n, {50, 0}, {50, 50});
    add(n, {50, 50}, {0, 50});
    add(n, {0, 50}, {0, 0});
    const auto ps = mesh_road_network(n);
    ASSERT_EQ(ps.size(), 1u);
    check_mesh(ps[0]);
    const Extent e = extent(ps[0]);
    EXPECT_NEAR(e.min_x, -2.0f, 1e-3);
    EXPECT_NEAR(e.max_x, 52.0f, 1e-3);
  }

  for (const bool reversed : {false, true}) {  // A-B-C is one chain whichever edge comes first.
    RoadNetwork n;
    if (reversed) {
      add(n, {50, 0}, {100, 20});
      add(n, {0, 0}, {50, 0});
    } else {
      add(n, {0, 0}, {50, 0});
      add(n, {50, 0}, {100, 20});
    }
    const auto ps = mesh_road_network(n);
    ASSERT_EQ(ps.size(), 1u) << reversed;
    check_mesh(ps[0]);
    EXPECT_NEAR(extent(ps[0]).min_x, 0.0f, 1e-3);
    EXPECT_NEAR(extent(ps[0]).max_x, 100.0f + 2.0f * 20 / std::hypot(50.0f, 20.0f), 1e-2);
  }

  {  // A type change at a node of degree 2: two chains and a junction of four corners.
    RoadNetwork n;
    add(n, {0, 0}, {50, 0});
    add(n, {50, 0}, {100, 0}, true);
    test::LogCapture log("vastrel_sim::worldgen::road_network::network");
    log.logger->set_level(spdlog::level::debug);
    const auto ps = mesh_road_network(n);
    log.logger->set_level(spdlog::level::info);
    EXPECT_EQ(log.count("debug|vastrel_sim::worldgen::road_network::network|next Normal edge: "
                        "NodeIndex(0) - NodeIndex(1)"),
              1)
        << log.out.str();
    EXPECT_EQ(log.count("trying prev edge: NodeIndex(0) - NodeIndex(2)"), 1);
    EXPECT_EQ(log.count("edge type mismatch: Normal != Highway"), 1);
    EXPECT_EQ(log.count("next Highway edge: NodeIndex(1) - NodeIndex(2)"), 1);
    EXPECT_EQ(log.count("trying next edge: NodeIndex(1) - NodeIndex(0)"), 1);
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(chains(ps), 2u);
    EXPECT_NEAR(extent(ps[0]).max_x, 50 - 6.5f / 1.5f, 1e-3);
    EXPECT_NEAR(extent(ps[1]).min_x, 50 + 6.5f / 1.5f, 1e-3);
    EXPECT_EQ(ps[2].mesh.positions.size(), 4u);
  }
}

TEST(RoadMesher, SelfLoopsAndReversals) {
  {  // A lone self-loop draws nothing and a loop beside a road leaves the road whole.
    RoadNetwork n;
    add(n, {0, 0}, {0, 0});
    EXPECT_TRUE(mesh_road_network(n).empty());
    add(n, {0, 0}, {100, 0});
    const auto ps = mesh_road_network(n);
    for (const auto& p : ps) {
      EXPECT_FALSE(p.mesh.positions.empty());
      check_mesh(p);
    }
  }
  {  // A chain that doubles back on itself strokes without gaps or stray points.
    RoadNetwork n;
    add(n, {0, 0}, {100, 0});
    add(n, {100, 0}, {0, 0.0f + 20});
    const auto ps = mesh_road_network(n);
    ASSERT_EQ(ps.size(), 1u);
    check_mesh(ps[0]);
    const Extent e = extent(ps[0]);
    EXPECT_LT(e.max_x, 100.0f + 2.0f + 1e-3f);
    EXPECT_GT(e.min_y, -2.0f - 1e-3f);
  }
}

TEST(RoadMesher, SameNetworkSamePieces) {
  RoadNetwork n;
  for (int i = 0; i < 6; ++i) {
    add(n, {0, 0}, {100 * std::cos(i * 1.0f), 100 * std::sin(i * 1.0f)});
    add(n, {300.0f * i, 500}, {300.0f * i + 50, 520});
  }
  const auto a = mesh_road_network(n), b = mesh_road_network(n);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].mesh.positions, b[i].mesh.positions);
    EXPECT_EQ(a[i].type, b[i].type);
  }
}

// Networks grown road by road: the pieces kept up to date after each road are those of the
// whole network meshed at once (chains that join, split at a third road, change type, loop).
TEST(RoadMesher, UpdatesMatchTheWholeNetwork) {
  struct Case {
    const char* name;
    std::uint32_t seed;
    int roads;
    float spacing;  // grid step between junctions, metres
  };
  const Case cases[] = {{"sparse grid", 1, 120, 40}, {"dense grid", 7, 200, 15},
                        {"long chains", 3, 150, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t state = c.seed;
    auto next = [&](std::uint32_t n) {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) % n;
    };
    RoadNetwork n;
    RoadMesher mesher;
    std::map<RoadMesher::Key, std::shared_ptr<RoadPiece>> shown;
    Vec2 at{0, 0};
    for (int i = 0; i < c.roads; ++i) {
      // A walk on the grid, with jumps back to earlier places now and then.
      Vec2 to = at;
      if (next(2)) to.x += c.spacing * (next(2) ? 1.0f : -1.0f);
      else to.y += c.spacing * (next(2) ? 1.0f : -1.0f);
      if (next(8) == 0) to = {c.spacing * next(6), c.spacing * next(6)};
      (void)n.add_road(at, to, next(5) == 0);
      at = to;
      auto change = mesher.update(n);
      for (const auto& k : change.removed) EXPECT_EQ(shown.erase(k), 1u);
      for (auto& [k, p] : change.added) EXPECT_TRUE(shown.emplace(k, p).second);
      if (i % 25 != 24 && i + 1 != c.roads) continue;
      const auto whole = mesh_road_network(n);
      ASSERT_EQ(shown.size(), whole.size()) << "after road " << i;
      std::size_t j = 0;
      for (const auto& [k, p] : shown) {
        EXPECT_EQ(p->mesh.positions, whole[j].mesh.positions) << "after road " << i;
        EXPECT_EQ(p->mesh.colors, whole[j].mesh.colors);
        EXPECT_EQ(p->type, whole[j].type);
        ++j;
      }
    }
    EXPECT_GT(n.road_graph().edge_count(), 20u);
  }
}

TEST(RoadEntities, RedrawnWhileLoadedAndRemovedOnUnload) {
  using vastrel_sim::MapState;
  App app;
  app.init_state(MapState::NotLoaded);
  app.add_plugin(road_network_plugin());
  auto& w = app.world();
  auto set_map = [&](MapState s) {
    w.resource<framework::NextState<MapState>>().set(s);
    app.update();
  };
  auto roots = [&] {
    return framework::Query<const RoadNetworkMembers>(w, 0, w.change_tick()).entities();
  };
  auto pieces = [&] {
    return framework::Query<const utils::MeshMaterial3d>(w, 0, w.change_tick()).entities();
  };
  set_map(MapState::Loaded);
  EXPECT_TRUE(roots().empty());  // empty network: no root

  add(w.resource<RoadNetwork>(), {0, 0}, {100, 0}, true);
  app.update();
  ASSERT_EQ(roots().size(), 1u);
  ASSERT_EQ(pieces().size(), 1u);
  const auto& mat = *w.get<utils::MeshMaterial3d>(pieces()[0])->material;
  ASSERT_EQ(mat.textures.size(), 2u);
  EXPECT_EQ(mat.textures[0].path, "road/Asphalt010_Color.jpg");
  EXPECT_EQ(mat.textures[1].path, "road/road-4way.png");
  EXPECT_EQ(std::get<render::CustomMaterial>(mat.material).fragment_shader, "road/markings.glsl");
  EXPECT_EQ(mat.textures[1].settings.filter, render::Filter::Nearest);
  const auto first_root = roots()[0];

  // Adding roads (a T) replaces the pieces at their junction in the next update.
  add(w.resource<RoadNetwork>(), {0, 0}, {-100, 0});
  add(w.resource<RoadNetwork>(), {0, 0}, {0, 100});
  app.update();
  ASSERT_EQ(roots().size(), 1u);
  EXPECT_EQ(roots()[0], first_root);
  EXPECT_EQ(pieces().size(), 4u);
  EXPECT_EQ(w.children(roots()[0]).size(), 4u);
  // A road far from them adds its piece and leaves the others as they are.
  const auto t_pieces = pieces();
  add(w.resource<RoadNetwork>(), {500, 500}, {600, 500});
  app.update();
  auto now = pieces();
  EXPECT_EQ(now.size(), 5u);
  for (const auto e : t_pieces) EXPECT_NE(std::find(now.begin(), now.end(), e), now.end());
  // Nothing changed, or a refused add: nothing redrawn.
  app.update();
  EXPECT_FALSE(w.resource<RoadNetwork>().add_road({0, 0}, {0, 100}, false));
  app.update();
  EXPECT_EQ(pieces(), now);

  // Leaving Loaded removes the roads and empties the network.
  set_map(MapState::NotLoaded);
  EXPECT_TRUE(roots().empty());
  EXPECT_TRUE(pieces().empty());
  EXPECT_EQ(w.resource<RoadNetwork>().road_graph().node_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The road material on the renderer: the repository's textures and markings shader.

#include "platform/render/context.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/renderer.hpp"

TEST(RoadMaterial, MarkingsShaderDrawsAsphaltAndLines) {
  auto context = render::create_headless_context();
  ASSERT_TRUE(context) << "no headless OpenGL context: " << context.error();
  const std::filesystem::path assets = VSR_ASSET_DIR;
  auto renderer = render::Renderer::create(**context, {assets});
  ASSERT_TRUE(renderer) << renderer.error();
  auto& r = **renderer;

  RoadNetwork n;
  add(n, {0, 0}, {100, 0});
  auto pieces = mesh_road_network(n);
  ASSERT_EQ(pieces.size(), 1u);
  auto mesh = r.add_mesh(pieces[0].mesh);
  ASSERT_TRUE(mesh) << mesh.error();

  const auto asset = road_material(pieces[0].type);
  auto custom = std::get<render::CustomMaterial>(asset->material);
  for (const auto& t : asset->textures) {
    auto image = render::load_image_file(assets / t.path);
    ASSERT_TRUE(image) << t.path << ": " << image.error();
    auto tex = r.add_texture(*image, t.settings);
    ASSERT_TRUE(tex) << tex.error();
    custom.textures.push_back(*tex);
  }
  auto material = r.add_material(custom);
  ASSERT_TRUE(material) << material.error().message();

  constexpr int kSize = 128;
  auto target = r.create_render_target({kSize, kSize});
  ASSERT_TRUE(target) << target.error();
  render::Scene scene;
  scene.meshes.push_back({*mesh, *material, render::Mat4::identity()});
  render::Camera camera;
  camera.target = *target;
  camera.clear = render::ClearMode::Custom;
  camera.projection = render::Orthographic{10.0f, -100.0f, 100.0f};
  camera.transform = render::Mat4::looking_at({0, 20, -50}, {0, 0, -50}, {0, 0, -1});
  ASSERT_TRUE(r.render(scene, camera));
  auto image = r.read_target(*target, render::ReadbackKind::Color);
  ASSERT_TRUE(image) << image.error();
  int bright = 0, asphalt = 0, background = 0;
  for (int i = 0; i < kSize * kSize; ++i) {
    const int red = image->pixels[std::size_t(i) * 4];
    if (red > 180)
      ++bright;
    else if (red > 20)
      ++asphalt;
    else
      ++background;
  }
  // The road covers 4 of the 10 m across: asphalt with edge and centre lines, clear beside it.
  EXPECT_GT(asphalt, kSize * kSize / 4);
  EXPECT_GT(bright, kSize / 2);
  EXPECT_GT(background, kSize * kSize / 3);
  r.remove_render_target(*target);
}
