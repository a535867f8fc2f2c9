#include "world/worldmap/map_loader.hpp"

#include <fmt/format.h>

#include <cmath>
#include <deque>
#include <functional>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "framework/log.hpp"
#include "platform/animation/animation.hpp"
#include "platform/error/error.hpp"
#include "platform/objects/editable.hpp"
#include "platform/objects/loading.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "platform/utils/mesh3d.hpp"
#include "platform/utils/names.hpp"
#include "world/worldmap/source.hpp"

namespace worldmap {

using framework::Entity;
using framework::Sys;
using framework::Transform;
using framework::World;

namespace {

constexpr std::uint32_t kGroundGroup = 0x2;
constexpr std::uint32_t kSceneryGroup = 0x4;
constexpr std::string_view kRootName = "OSM2World scene";

auto log() { return framework::logger("vastrel_sim::worldmap"); }

// The entity as the log shows it: index, 'v', generation, '#', its 64-bit value.
std::string entity_text(Entity e) {
  return fmt::format("{}v{}#{}", e.index, e.generation,
                     (std::uint64_t{e.generation} << 32) | e.index);
}

void report(World& w, const std::string& message) {
  if (auto* r = w.get_resource<vastrel_sim::error::ErrorReporter>())
    r->report("Load Error", message);
  else
    log()->error("{}", message);
}

// Translation, rotation and scale of an affine matrix without shear.
Transform decompose(const render::Mat4& m) {
  Transform t;
  t.translation = {m.at(0, 3), m.at(1, 3), m.at(2, 3)};
  auto column = [&](int c) { return render::Vec3{m.at(0, c), m.at(1, c), m.at(2, c)}; };
  const float sx = render::length(column(0)), sy = render::length(column(1)),
              sz = render::length(column(2));
  t.scale = {sx, sy, sz};
  if (sx == 0 || sy == 0 || sz == 0) return t;
  float r[3][3];
  for (int row = 0; row < 3; ++row) {
    r[row][0] = m.at(row, 0) / sx;
    r[row][1] = m.at(row, 1) / sy;
    r[row][2] = m.at(row, 2) / sz;
  }
  const float trace = r[0][0] + r[1][1] + r[2][2];
  framework::Quat q;
  if (trace > 0) {
    const float s = std::sqrt(trace + 1.0f) * 2;
    q = {(r[2][1] - r[1][2]) / s, (r[0][2] - r[2][0]) / s, (r[1][0] - r[0][1]) / s, 0.25f * s};
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const float s = std::sqrt(1.0f + r[0][0] - r[1][1] - r[2][2]) * 2;
    q = {0.25f * s, (r[0][1] + r[1][0]) / s, (r[0][2] + r[2][0]) / s, (r[2][1] - r[1][2]) / s};
  } else if (r[1][1] > r[2][2]) {
    const float s = std::sqrt(1.0f + r[1][1] - r[0][0] - r[2][2]) * 2;
    q = {(r[0][1] + r[1][0]) / s, 0.25f * s, (r[1][2] + r[2][1]) / s, (r[0][2] - r[2][0]) / s};
  } else {
    const float s = std::sqrt(1.0f + r[2][2] - r[0][0] - r[1][1]) * 2;
    q = {(r[0][2] + r[2][0]) / s, (r[1][2] + r[2][1]) / s, 0.25f * s, (r[1][0] - r[0][1]) / s};
  }
  t.rotation = q;
  return t;
}

// Triangle indices of a mesh (a mesh without indices draws its positions in order).
std::vector<std::uint32_t> triangle_indices(const render::MeshData& m) {
  if (!m.indices.empty()) return m.indices;
  std::vector<std::uint32_t> ix(m.positions.size() - m.positions.size() % 3);
  for (std::uint32_t i = 0; i < ix.size(); ++i) ix[i] = i;
  return ix;
}

std::shared_ptr<render::MeshData> mesh_of(World& w, Entity e) {
  const auto* m = w.get<utils::Mesh3d>(e);
  if (!m) return nullptr;
  if (!m->mesh) framework::fatal("mesh not loaded in loaded scene");
  return m->mesh;
}

void insert_collider(World& w, Entity e, physics::Shape shape) {
  w.insert(e, physics::Collider{std::move(shape)});
  w.insert(e, physics::CollisionGroups{kSceneryGroup, physics::CollisionGroups::kAll});
}

// Breadth-first descendants of e, e itself left out.
std::vector<Entity> descendants_bfs(World& w, Entity e) {
  std::vector<Entity> out;
  std::deque<Entity> queue(w.children(e).begin(), w.children(e).end());
  while (!queue.empty()) {
    const Entity d = queue.front();
    queue.pop_front();
    out.push_back(d);
    for (const Entity c : w.children(d)) queue.push_back(c);
  }
  return out;
}

void recentre(World& w, Entity c) {
  float min_x = std::numeric_limits<float>::infinity(), max_x = -min_x;
  float min_z = min_x, max_z = -min_x;
  const auto below = descendants_bfs(w, c);
  for (const Entity d : below) {
    const auto mesh = mesh_of(w, d);
    if (!mesh) continue;
    for (const auto& p : mesh->positions) {
      min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
      min_z = std::min(min_z, p.z), max_z = std::max(max_z, p.z);
    }
  }
  // Nothing to measure: the object stays where it is.
  if (!(min_x <= max_x) || !(min_z <= max_z)) return;
  const float cx = (min_x + max_x) / 2, cz = (min_z + max_z) / 2;
  if (auto* t = w.get_mut<Transform>(c)) t->translation = {cx, 0.0f, cz};
  for (const Entity d : below) {
    const auto mesh = mesh_of(w, d);
    if (!mesh) continue;
    // The scene's mesh is shared with its other copies: this one moves a copy of its own.
    auto moved = std::make_shared<render::MeshData>(*mesh);
    for (auto& p : moved->positions) p.x -= cx, p.z -= cz;
    w.insert(d, utils::Mesh3d{std::move(moved)});
  }
}

// A map's object: the queries report its colliders by this entity and its group, and a restart
// removes it with the rest of the world before the map is loaded again.
void mark_object(World& w, Entity e) { w.insert(e, vastrel_sim::SpawnedObject::Obstacle); }

void osm2world_path(World& w, Entity root, bool objects) {
  const std::vector<Entity> children = w.children(root);
  std::map<Entity, OsmKind> kinds;
  std::set<Entity> had_data;
  for (const Entity c : children)
    if (w.has<OsmData>(c)) had_data.insert(c);
  auto complete = [&](Entity c) {
    return w.has<framework::Name>(c) && w.has<GltfExtras>(c) && w.has<Transform>(c) &&
           !had_data.contains(c);
  };

  for (const Entity c : children) {
    auto fail = [&](const std::string& why) {
      log()->error("failed to process OSM2World entity {}: {}", entity_text(c), why);
    };
    if (!complete(c)) {
      fail("missing OSM2World entity");
      continue;
    }
    const auto extras = read_extras(w.get<GltfExtras>(c)->value);
    if (!extras) {
      fail(extras.error());
      continue;
    }
    const auto id = parse_osm_id(extras->osm_id);
    if (!id) {
      fail(id.error().message);
      continue;
    }
    const std::string_view name = w.get<framework::Name>(c)->value;
    const auto space = name.find(' ');
    const std::string_view cls = name.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view{} : name.substr(space + 1);
    const OsmKind kind = osm_kind_from_class(cls);
    if (kind == OsmKind::Unknown) log()->error("unknown OSM2World class: {}", cls);
    kinds[c] = kind;
    w.insert(c, OsmData{object_name(rest, extras->osm_id), kind, *id});
    if (const float lift = road_lift(kind); lift != 0.0f)
      w.get_mut<Transform>(c)->translation.y += lift;
  }

  for (const Entity c : children) {
    if (!complete(c)) {
      log()->error("non-OSM node {} is a child of OSM2world", entity_text(c));
      continue;
    }
    const auto it = kinds.find(c);
    if (it == kinds.end()) {
      log()->error("missing OSM data for entity {}", entity_text(c));
      continue;
    }
    const OsmKind kind = it->second;
    if (!is_flat(kind)) {
      w.insert(c, editor::Editable{});
      recentre(w, c);
    }
    if (is_flat(kind) || is_vegetation(kind)) continue;
    if (objects) mark_object(w, c);
    for (const Entity d : descendants_bfs(w, c)) {
      const auto mesh = mesh_of(w, d);
      if (!mesh) continue;
      auto shape =
          physics::trimesh(utils::framework_points(mesh->positions), triangle_indices(*mesh));
      if (shape)
        insert_collider(w, d, std::move(*shape));
      else
        log()->error("failed to create collider for entity {}", entity_text(c));
    }
  }
}

void tagged_path(World& w, const std::vector<Entity>& entities, bool objects) {
  std::set<Entity> hide;
  for (const Entity n : entities) {
    const auto* name = w.get<framework::Name>(n);
    if (!name) continue;
    const auto tags = utils::parse_node_name_tags(name->value, "<map>");
    if (tags.hidden) {
      hide.insert(n);
      for (const Entity d : w.descendants(n)) hide.insert(d);
    }
    if (tags.collider == utils::ColliderTag::None) continue;
    const auto mesh = mesh_of(w, n);
    std::optional<physics::Shape> shape;
    if (mesh) {
      auto points = utils::framework_points(mesh->positions);
      if (tags.collider == utils::ColliderTag::Convex) {
        if (auto s = physics::convex_hull(std::move(points))) shape = std::move(*s);
      } else if (auto s = physics::trimesh(std::move(points), triangle_indices(*mesh))) {
        shape = std::move(*s);
      }
    }
    if (shape) {
      insert_collider(w, n, std::move(*shape));
      if (objects) mark_object(w, n);
    } else {
      log()->warn("failed to create collider for mesh `{}` from `<map>`", tags.name);
    }
  }
  for (const Entity e : hide) {
    w.remove<utils::Mesh3d>(e);
    w.insert(e, framework::Visibility::Hidden);
  }
}

}  // namespace

namespace {

using PrimitiveMesh = std::function<std::shared_ptr<render::MeshData>(const render::GltfPrimitive&)>;

std::vector<Entity> spawn_nodes(World& w, Entity root, const render::GltfScene& scene,
                                const PrimitiveMesh& mesh_for) {
  std::vector<Entity> out;
  // Materials are shared between the primitives that use them; meshes as `mesh_for` gives them.
  // Each image's pixels are shared with the scene and by the materials that use it, so it is
  // held and uploaded once.
  const auto& images = scene.images;
  std::vector<std::shared_ptr<const utils::MaterialAsset>> materials;
  for (const auto& m : scene.materials) {
    utils::MaterialAsset asset{m.standard(std::nullopt), {}};
    if (m.base_color_image && *m.base_color_image < images.size()) {
      const auto& image = images[*m.base_color_image];
      asset.textures.push_back(
          {fmt::format("image {} of material `{}`", *m.base_color_image, m.name),
           m.base_color_sampler, image});
    }
    materials.push_back(std::make_shared<const utils::MaterialAsset>(std::move(asset)));
  }
  auto fallback = std::make_shared<const utils::MaterialAsset>();
  auto material = [&](const render::GltfPrimitive& p) {
    return p.material && *p.material < materials.size() ? materials[*p.material] : fallback;
  };
  auto primitive = [&](Entity e, const render::GltfPrimitive& p) {
    w.insert(e, utils::Mesh3d{mesh_for(p)});
    w.insert(e, utils::MeshMaterial3d{material(p)});
  };
  // An animated model gets a player on each root node, which finds its nodes by name path.
  // Nodes are walked with a stack of their own (a file may nest them as deep as it likes), in
  // the order a depth-first walk takes.
  struct Pending {
    std::size_t node;
    Entity parent;
    std::size_t depth;
  };
  std::vector<Pending> stack;
  std::vector<std::string> names;
  for (const std::size_t r : scene.roots) {
    animation::AnimationTargets found;
    animation::AnimationTargets* targets = scene.animations.empty() ? nullptr : &found;
    std::optional<Entity> top;
    stack.push_back({r, root, 0});
    while (!stack.empty()) {
      const Pending at = stack.back();
      stack.pop_back();
      const auto& node = scene.nodes[at.node];
      const Entity e = w.spawn();
      if (!top) top = e;
      out.push_back(e);
      names.resize(at.depth);
      names.push_back(node.name);
      // Channels name paths no deeper than this; deeper nodes are not animated.
      if (targets && names.size() <= render::kMaxAnimatedDepth) targets->by_path.emplace(names, e);
      w.insert(e, decompose(node.local));
      w.insert(e, framework::Visibility::Inherited);
      if (!node.name.empty()) w.insert(e, framework::Name{node.name});
      if (!node.extras.empty()) w.insert(e, GltfExtras{node.extras});
      w.set_parent(e, at.parent);
      if (node.mesh && *node.mesh < scene.meshes.size()) {
        const auto& prims = scene.meshes[*node.mesh].primitives;
        // One primitive sits on the node itself; several become children of it.
        if (prims.size() == 1) {
          primitive(e, prims[0]);
        } else {
          for (const auto& p : prims) {
            const Entity pe = w.spawn();
            out.push_back(pe);
            w.insert(pe, Transform{});
            w.insert(pe, framework::Visibility::Inherited);
            w.set_parent(pe, e);
            primitive(pe, p);
          }
        }
      }
      for (auto c = node.children.rbegin(); c != node.children.rend(); ++c)
        stack.push_back({*c, e, at.depth + 1});
    }
    if (!targets || !top) continue;
    w.insert(*top, std::move(found));
    w.insert(*top, animation::AnimationPlayer{});
  }
  return out;
}

}  // namespace

std::vector<Entity> spawn_scene(World& w, Entity root,
                                const std::shared_ptr<const render::GltfScene>& scene) {
  // Shared, never written: what changes a placed mesh (recentring) gives it a copy first.
  return spawn_nodes(w, root, *scene, [&](const render::GltfPrimitive& p) {
    return std::shared_ptr<render::MeshData>(scene, const_cast<render::MeshData*>(&p.mesh));
  });
}

void process_scene(World& w, const std::vector<Entity>& entities, bool objects) {
  std::optional<Entity> root;
  for (const Entity e : entities) {
    const auto* name = w.get<framework::Name>(e);
    if (!name || name->value != kRootName) continue;
    if (root)
      log()->error("multiple OSM2World entities in a scene");
    else
      root = e;
  }
  if (root)
    osm2world_path(w, *root, objects);
  else
    tagged_path(w, entities, objects);
}

namespace {

// The ground and the map entity; both belong to the world, so a restart removes them and
// `reload_map` brings them back.
void spawn_map(Sys& sys) {
  auto& w = sys.world();
  const auto* mode = w.get_resource<vastrel_sim::SimulatorMode>();
  if (!mode || mode->kind != vastrel_sim::SimulatorMode::Kind::Map) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path map = fs::canonical(mode->path, ec);
  if (ec) return report(w, fmt::format("map {}: {}", mode->path, ec.message()));
  const fs::path assets = fs::canonical("./assets", ec);
  if (ec) return report(w, fmt::format("asset folder ./assets: {}", ec.message()));
  const fs::path rel = map.lexically_relative(assets);
  if (rel.empty() || *rel.begin() == ".." || rel == ".")
    return report(w, fmt::format("map path {} must be in ./assets folder", map.string()));

  auto ground = sys.commands().spawn(
      Transform{}, framework::Visibility::Inherited, physics::RigidBody{physics::BodyKind::Fixed},
      physics::Collider{physics::HalfSpace{{0, 1, 0}}},
      physics::CollisionGroups{kGroundGroup, physics::CollisionGroups::kAll},
      vastrel_sim::SpawnedObject::Terrain);
  utils::insert_name(ground, "Ground");

  auto& assets_res =
      w.contains_resource<MapAssets>()
          ? w.resource<MapAssets>()
          : w.insert_resource(MapAssets{std::make_shared<render::AssetServer>(assets)});
  const auto handle = assets_res.server->load_scene(rel.generic_string());
  if (!handle) return report(w, fmt::format("map {}: {}", mode->path, handle.error()));
  auto map_entity = sys.commands().spawn(
      Transform{}, framework::Visibility::Inherited, MapScene{*handle},
      vastrel_sim::SpawnedObject::Obstacle, MapRoot{}, MapLoading{},
      drone::DepthCameraBodyLoading{});
  utils::insert_name(map_entity, "Map");
  if (!w.contains_resource<MapSpawned>()) w.insert_resource(MapSpawned{});
}

}  // namespace

void spawn_gltf_scene(Sys& sys) { spawn_map(sys); }

void reload_map(Sys& sys) {
  // Only a map that start-up spawned; the first entry into NotLoaded comes before it.
  if (!sys.world().contains_resource<MapSpawned>()) return;
  spawn_map(sys);
}

bool scene_loading(const World& world) {
  const auto* loading = world.find_store<MapLoading>();
  return loading && loading->size() > 0;
}

namespace {

void release_unused_scenes(Sys& sys) {
  // Loading is not the only time scenes lose their last user: a placed object despawned while
  // the world runs gives its memory back now, not at the next load.
  if (auto* assets = sys.world().get_resource<MapAssets>()) assets->server->update();
}

}  // namespace

void post_loading(Sys& sys) {
  auto& w = sys.world();
  auto* assets = w.get_resource<MapAssets>();
  if (!assets) return;
  assets->server->update();
  for (const Entity e : sys.query<const MapLoading, const MapScene>().entities()) {
    const auto handle = w.get<MapScene>(e)->handle;
    switch (assets->server->state(handle)) {
      case render::LoadState::Loading:
      case render::LoadState::NotLoaded:
        continue;
      case render::LoadState::Failed:
        // Not left waiting in Loading: the user sees why.
        w.remove<MapLoading>(e);
        if (w.has<vastrel_sim::SpawnedObject>(e) && !w.has<MapRoot>(e)) {
          // A spawned object's mesh: that object is left out, the world runs on.
          if (auto* r = w.get_resource<vastrel_sim::error::ErrorReporter>())
            r->report_object("Load Error", fmt::format("object {}v{} could not be loaded: {}",
                                                       e.index, e.generation,
                                                       assets->server->error(handle)));
          w.despawn_recursive(e);
          continue;
        }
        report(w, fmt::format("map could not be loaded: {}", assets->server->error(handle)));
        continue;
      case render::LoadState::Loaded:
        break;
    }
    w.remove<MapLoading>(e);
    std::vector<Entity> entities;
    try {
      entities = spawn_scene(w, e, assets->server->shared_scene(handle));
    } catch (const std::bad_alloc&) {
      // Memory a file can make a placing take fails that object, never the process.
      if (auto* r = w.get_resource<vastrel_sim::error::ErrorReporter>())
        r->report_object("Load Error",
                         fmt::format("object {}v{} could not be placed: ran out of memory",
                                     e.index, e.generation));
      w.despawn_recursive(e);
      continue;
    }
    // A map's objects are objects of their own; a placed object is one object as a whole.
    process_scene(w, entities, w.has<MapRoot>(e));
  }
}

framework::Plugin map_loader_plugin() {
  return {"MapLoaderPlugin", [](framework::App& app) {
            auto& types = app.world().init_resource<framework::TypeRegistry>();
            types.add({"vastrel_sim::worldmap::OsmData",
                       "OsmData",
                       framework::TypeInfo::Kind::Struct,
                       {"name", "kind", "id"},
                       "",
                       false});
            std::vector<std::string> kinds;
            for (int i = 0; i < kOsmKindCount; ++i)
              kinds.emplace_back(osm_kind_name(static_cast<OsmKind>(i)));
            types.add({"vastrel_sim::worldmap::OsmKind", "OsmKind", framework::TypeInfo::Kind::Enum,
                       kinds, "", false});
            types.add({"vastrel_sim::worldmap::OsmId",
                       "OsmId",
                       framework::TypeInfo::Kind::Enum,
                       {"Node", "Way", "GeneratedWay", "Relation"},
                       "",
                       false});
            // An object placed while the world runs is there from the step it was placed at:
            // no step is taken between the placing and the switch to Loading that waits for it.
            app.world().init_resource<vastrel_sim::time::StepHolds>().checks.push_back(
                &scene_loading);
            app.add_systems(framework::kStartup,
                            framework::system("worldmap::spawn_gltf_scene", spawn_gltf_scene));
            // A restart removes the map with the world's other objects, then loads it again,
            // and Loading waits for it as at start-up.
            app.add_systems(framework::on_enter(vastrel_sim::MapState::NotLoaded),
                            framework::system("worldmap::reload_map", reload_map)
                                .after_label("despawn_world_objects"));
            app.add_systems(framework::kUpdate,
                            framework::system("worldmap::post_loading", post_loading)
                                .run_if(framework::in_state(vastrel_sim::AppState::Loading)));
            app.add_systems(framework::kUpdate, framework::system("worldmap::release_unused_scenes",
                                                                  release_unused_scenes));
          }};
}

}  // namespace worldmap
