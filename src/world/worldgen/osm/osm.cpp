#include "world/worldgen/osm/osm.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "framework/log.hpp"
#include "platform/error/error.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/utils/mesh3d.hpp"
#include "platform/utils/names.hpp"
#include "world/depth_camera/depth_camera.hpp"
#include "world/worldgen/extras.hpp"

namespace worldgen::osm {

using framework::Commands;
using framework::Sys;
using framework::Transform;
using tess::Point;
using vastrel_sim::SpawnedObject;

namespace {

auto log() { return framework::logger("vastrel_sim::worldgen::osm"); }

constexpr std::uint32_t kGroundGroup = 0x2;
constexpr std::uint32_t kSceneryGroup = 0x4;

std::shared_ptr<const utils::MaterialAsset> standard(render::StandardMaterial m) {
  return std::make_shared<const utils::MaterialAsset>(utils::MaterialAsset{m, {}});
}

render::Color to_linear(const feature::Color& c) { return render::Color::srgb(c.r, c.g, c.b, c.a); }

feature::Color hsl(float h, float s, float l) {
  const float c = (1 - std::abs(2 * l - 1)) * s;
  const float hp = h / 60.0f;
  const float x = c * (1 - std::abs(std::fmod(hp, 2.0f) - 1));
  float r = 0, g = 0, b = 0;
  if (hp < 1)
    r = c, g = x;
  else if (hp < 2)
    r = x, g = c;
  else if (hp < 3)
    g = c, b = x;
  else if (hp < 4)
    g = x, b = c;
  else if (hp < 5)
    r = x, b = c;
  else
    r = c, b = x;
  const float m = l - c / 2;
  return {r + m, g + m, b + m, 1.0f};
}

// Saturating truncation; a non-number gives 0.
std::uint64_t to_u64(float s) {
  if (std::isnan(s) || s <= 0) return 0;
  if (s >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(s);
}

Point centroid(const std::vector<Point>& pts) {
  if (pts.empty()) return {0, 0};
  float sx = 0, sy = 0;
  for (const Point& p : pts) sx += p.x, sy += p.y;
  return {sx / static_cast<float>(pts.size()), sy / static_cast<float>(pts.size())};
}

bool finite(const geojson::Geometry& g) {
  bool ok = true;
  g.each_position(
      [&](const Position& p) { ok = ok && std::isfinite(p.lon) && std::isfinite(p.lat); });
  return ok;
}

std::optional<double> number(const nlohmann::json& props, const char* key) {
  const auto it = props.find(key);
  if (it == props.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

void spawn_road(Commands& commands, std::vector<Point> pts, float width) {
  const Point c = centroid(pts);
  for (Point& p : pts) p = {p.x - c.x, p.y - c.y};
  commands.spawn(Transform::from_xyz(c.x, 0.01f, c.y), feature::Geometry{std::move(pts)},
                 feature::Road{width}, SpawnedObject::Obstacle);
}

}  // namespace

std::optional<feature::Color> parse_hex_color(std::string_view t) {
  if (!t.empty() && t.front() == '#') t.remove_prefix(1);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (const char c : t)
    if (hex(c) < 0) return std::nullopt;
  std::array<int, 4> v{0, 0, 0, 255};
  if (t.size() == 3 || t.size() == 4) {
    for (std::size_t i = 0; i < t.size(); ++i) v[i] = hex(t[i]) * 17;
  } else if (t.size() == 6 || t.size() == 8) {
    for (std::size_t i = 0; i < t.size() / 2; ++i) v[i] = hex(t[2 * i]) * 16 + hex(t[2 * i + 1]);
  } else {
    return std::nullopt;
  }
  return feature::Color{v[0] / 255.0f, v[1] / 255.0f, v[2] / 255.0f, v[3] / 255.0f};
}

void parse_osm_feature(Commands& commands, double min_lon, double min_lat, const Extents& e,
                       const geojson::Geometry& g, const nlohmann::json& props,
                       std::string_view label) {
  using geojson::Kind;
  switch (g.kind) {
    case Kind::LineString: {
      if (!props.contains("highway")) return;
      if (g.lines[0].size() < 2) {
        log()->warn("feature {} skipped: a road needs at least two points", label);
        return;
      }
      auto pts = project_lon_lat(g.lines[0], min_lon, min_lat, e);
      const auto w = number(props, "width");
      spawn_road(commands, std::move(pts), w ? static_cast<float>(*w) : 2.0f);
      return;
    }
    case Kind::Polygon: {
      if (!props.contains("building") || g.lines.empty()) return;
      const auto& ring = g.lines[0];
      if (ring.size() < 3) {
        log()->warn("feature {} skipped: a building outline needs at least three points", label);
        return;
      }
      std::optional<float> height;
      if (const auto levels = number(props, "building:levels"))
        height = static_cast<float>(*levels * 3.2);
      else if (const auto h = number(props, "height"))
        height = static_cast<float>(*h);
      std::optional<feature::Color> color;
      if (const auto c = props.find("building:color"); c != props.end() && c->is_string())
        color = parse_hex_color(c->get<std::string>());
      auto pts = project_lon_lat(ring, min_lon, min_lat, e);
      if (!(std::abs(worldgen::extras::signed_area2(pts)) > 0.0f)) {
        log()->warn("feature {} skipped: its building outline has no area", label);
        return;
      }
      const Point c = centroid(pts);
      for (Point& p : pts) p = {p.x - c.x, p.y - c.y};
      worldgen::extras::make_clockwise(pts);
      auto entity =
          commands.spawn(Transform::from_xyz(c.x, 0.0f, c.y), feature::Geometry{std::move(pts)},
                         feature::Building{height}, SpawnedObject::Obstacle);
      if (color) entity.insert(*color);
      return;
    }
    case Kind::GeometryCollection:
      for (const auto& m : g.members)
        parse_osm_feature(commands, min_lon, min_lat, e, m, props, label);
      return;
    default:
      return;
  }
}

void build_world(Commands& commands, const geojson::Document& doc) {
  GeoBounds bounds;
  auto widen = [&](const geojson::Geometry& g) {
    g.each_position([&](const Position& p) { bounds.extend(p.lon, p.lat); });
  };
  // Features with positions that are not finite numbers are left out entirely.
  std::vector<const geojson::Feature*> usable;
  if (doc.geometry) {
    if (finite(*doc.geometry))
      widen(*doc.geometry);
    else
      log()->warn("geometry skipped: a coordinate is not a finite number");
  }
  for (const auto& f : doc.features) {
    if (!f.skipped.empty()) {
      log()->warn("feature {} skipped: {}", f.label, f.skipped);
      continue;
    }
    if (f.geometry && !finite(*f.geometry)) {
      log()->warn("feature {} skipped: a coordinate is not a finite number", f.label);
      continue;
    }
    if (f.geometry) widen(*f.geometry);
    usable.push_back(&f);
  }
  if (bounds.empty()) {
    log()->warn("the GeoJSON document has no positions; nothing to build");
    return;
  }
  const Extents e = extents(bounds);

  // The visible ground, sized to the data.
  auto plane = std::make_shared<render::MeshData>(render::make_plane(
      static_cast<float>(e.north_south) / 2, static_cast<float>(e.east_west) / 2));
  render::StandardMaterial pm;
  pm.base_color = render::Color::srgb(0x50 / 255.0f, 0x8f / 255.0f, 0x60 / 255.0f);
  pm.roughness = 1.0f;
  pm.metallic = 1.0f;
  auto plane_entity = commands.spawn(Transform{}, utils::Mesh3d{plane},
                                     utils::MeshMaterial3d{standard(pm)}, SpawnedObject::Terrain);
  utils::insert_name(plane_entity, "BoundPlane");
  commands.add([e = plane_entity.id()](framework::World& w) {
    depth_camera::ensure_depth_copy(w, e);
  });

  for (const auto* f : usable) {
    if (!f->geometry || !f->properties) continue;
    parse_osm_feature(commands, bounds.min_lon, bounds.min_lat, e, *f->geometry, *f->properties,
                      f->label);
  }
}

std::expected<std::optional<FeatureMesh>, std::string> feature_mesh(
    const feature::Geometry& geometry, const feature::Building* building, const feature::Road* road,
    const feature::Color* color) {
  const auto& pts = geometry.points;
  if (pts.size() < 3 || (!building && !road)) return std::nullopt;
  const float s = std::abs(pts[0].x) + std::abs(pts[1].y);
  FeatureMesh out;
  auto& m = out.mesh;
  m.positions.reserve(512);
  m.indices.reserve(1024);
  if (building) {
    auto fill = tess::fill_polygon(pts, 0.1f);
    if (!fill) return std::unexpected("Unexpected area tessellation error: " + fill.error());
    constexpr float kExtra[3] = {0.0f, 1.4f, 2.8f};
    const float h = building->height ? *building->height : 6.4f + kExtra[to_u64(s) % 3];
    const auto n = static_cast<std::uint32_t>(fill->vertices.size());
    for (const Point& p : fill->vertices) m.positions.push_back({p.x, 0.0f, p.y});
    m.indices = fill->indices;
    for (const Point& p : fill->vertices) m.positions.push_back({p.x, h, p.y});
    for (std::size_t i = 0; i + 2 < fill->indices.size(); i += 3)
      m.indices.insert(m.indices.end(),
                       {n + fill->indices[i + 2], n + fill->indices[i + 1], n + fill->indices[i]});
    const auto base = static_cast<std::uint32_t>(m.positions.size());
    const auto count = static_cast<std::uint32_t>(pts.size());
    for (const Point& p : pts) m.positions.push_back({p.x, 0.0f, p.y});
    for (const Point& p : pts) m.positions.push_back({p.x, h, p.y});
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t j = i + 1 == count ? 0 : i + 1;
      m.indices.insert(m.indices.end(), {base + i, base + j, base + count + j, base + count + j,
                                         base + count + i, base + i});
    }
  } else {
    tess::StrokeOptions o;
    o.width = road->width;
    o.join = tess::LineJoin::Miter;
    o.miter_limit = 4.0f;
    o.tolerance = 0.1f;
    auto stroke = tess::stroke_polyline(pts, o);
    if (!stroke) return std::unexpected("Unexpected area tessellation error: " + stroke.error());
    for (const auto& v : stroke->vertices)
      m.positions.push_back({v.position.x, 0.0f, v.position.y});
    // The stroker's triangles run anticlockwise in the plane; flipped they face up here.
    for (std::size_t i = 0; i + 2 < stroke->indices.size(); i += 3)
      m.indices.insert(m.indices.end(),
                       {stroke->indices[i], stroke->indices[i + 2], stroke->indices[i + 1]});
  }
  // Area-weighted unit normals; a vertex without any points up.
  utils::sum_face_normals(m);
  for (auto& n : m.normals) {
    const float len = render::length(n);
    n = len > 0 && std::isfinite(len) ? n * (1.0f / len) : render::Vec3{0, 1, 0};
  }
  m.uvs.assign(m.positions.size(), {1.0f, 1.0f});
  if (color)
    out.color = *color;
  else if (building)
    out.color =
        hsl(200.0f, (5.0f + std::fmod(s, 10.0f)) / 100.0f, (30.0f + std::fmod(s, 15.0f)) / 100.0f);
  else
    out.color = *parse_hex_color("#1c1c1a");
  return out;
}

void setup(Sys& sys) {
  // Part of the world like the features: a restart removes it, and `reload_world` brings it back.
  auto ground = sys.commands().spawn(
      Transform{}, physics::Collider{physics::HalfSpace{{0, 1, 0}}},
      physics::CollisionGroups{kGroundGroup, physics::CollisionGroups::kAll},
      SpawnedObject::Terrain);
  utils::insert_name(ground, "Ground");
}

void reload_world(Sys& sys) {
  const auto* built = sys.world().get_resource<BuiltWorld>();
  if (!built) return;
  const std::string path = built->path;
  setup(sys);
  sys.send_event(LoadMap{path});
}

void load_map(Sys& sys) {
  std::optional<LoadMap> last;
  sys.read_events<LoadMap>([&](const LoadMap& e) { last = e; });
  if (!last) return;
  sys.world().insert_resource(BuiltWorld{last->path});
  // The reporter logs what it is given: one line per failure.
  auto report = [&](std::string_view what, const std::string& cause) {
    const std::string text = fmt::format("{} {}: {}", what, last->path, cause);
    if (auto* r = sys.get_resource<vastrel_sim::error::ErrorReporter>())
      r->report("Load Error", text);
    else
      log()->error("{}", text);
  };
  auto text = geojson::read_file(last->path);
  if (!text) return report("Couldn't load map file.", text.error());
  auto doc = geojson::parse(*text);
  if (!doc) return report("Couldn't parse geojson.", doc.error());
  build_world(sys.commands(), *doc);
}

void sync_meshes(Sys& sys) {
  auto& w = sys.world();
  const auto last = sys.last_run();
  auto changed = [&](auto* store, std::uint32_t i) {
    return store && store->contains(i) && store->changed_tick(i) > last;
  };
  auto* geometries = w.find_store<feature::Geometry>();
  auto* buildings = w.find_store<feature::Building>();
  auto* roads = w.find_store<feature::Road>();
  auto* colors = w.find_store<feature::Color>();
  sys.query<const feature::Geometry, framework::Opt<const Transform>,
            framework::Opt<const feature::Building>, framework::Opt<const feature::Road>,
            framework::Opt<const feature::Color>>()
      .each([&](framework::Entity e, const feature::Geometry& g, const Transform* t,
                const feature::Building* b, const feature::Road* r, const feature::Color* c) {
        if (!t && !b && !r) return;
        const auto i = e.index;
        if (!changed(geometries, i) && !changed(buildings, i) && !changed(roads, i) &&
            !changed(colors, i))
          return;
        auto mesh = feature_mesh(g, b, r, c);
        if (!mesh) {
          log()->error("{}", mesh.error());
          return;
        }
        if (!*mesh) return;
        auto data = std::make_shared<render::MeshData>(std::move((*mesh)->mesh));
        render::StandardMaterial mat;
        mat.base_color = to_linear((*mesh)->color);
        mat.base_color.a = 1.0f;  // always drawn opaque
        mat.roughness = 0.5f;
        mat.metallic = 0.0f;
        if (r && !b) mat.depth_layer = 1;  // a road lies on the ground
        auto& cmd = sys.commands();
        cmd.insert(e, utils::Mesh3d{data});
        cmd.insert(e, utils::MeshMaterial3d{standard(mat)});
        cmd.insert(e, t ? *t : Transform{});
        cmd.add([e](framework::World& w) { depth_camera::ensure_depth_copy(w, e); });
        if (auto shape =
                physics::trimesh(utils::framework_points(data->positions), data->indices)) {
          cmd.insert(e, physics::Collider{std::move(*shape)});
          cmd.insert(e, physics::CollisionGroups{kSceneryGroup, physics::CollisionGroups::kAll});
        }
      });
}

framework::Plugin worldgen_plugin() {
  return {"WorldgenPlugin", [](framework::App& app) {
            app.add_systems(framework::kStartup, framework::system("worldgen::osm::setup", setup));
            app.add_event<LoadMap>();
            app.add_systems(framework::on_enter(vastrel_sim::MapState::NotLoaded),
                            framework::system("worldgen::osm::reload_world", reload_world)
                                .after_label("despawn_world_objects"));
            app.add_chain(framework::kUpdate,
                          {framework::system("worldgen::osm::load_map", load_map),
                           framework::system("worldgen::osm::sync_meshes", sync_meshes)});
          }};
}

}  // namespace worldgen::osm
