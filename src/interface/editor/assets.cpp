#include "interface/editor/assets.hpp"

#include <deque>
#include <set>
#include <system_error>

#include "framework/log.hpp"
#include "platform/utils/mesh3d.hpp"
#include "platform/utils/names.hpp"
#include "world/worldmap/map_loader.hpp"

namespace editor::assets {

using framework::Entity;
using framework::World;

namespace {

auto log() { return framework::logger("editor::assets"); }

}  // namespace

void load_library(framework::Sys& sys) {
  auto& cmd = sys.commands();
  auto* lib = sys.get_resource<LibraryAssets>();
  if (!lib) {
    sys.world().insert_resource(LibraryAssets{std::make_shared<render::AssetServer>("assets")});
    lib = sys.get_resource<LibraryAssets>();
  }
  auto root_cmd = cmd.spawn(framework::Transform{}, framework::Visibility::Hidden);
  utils::insert_name(root_cmd, "AssetLibrary");
  const Entity root = root_cmd.id();
  for (const char* sub : {"buildings", "vehicles"}) {
    std::error_code ec;
    const auto folder = lib->server->root() / kLibraryFolder / sub;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      const auto& path = it->path();
      if (path.extension() != ".glb") continue;
      const std::string file = path.filename().string();
      const std::string bundle = std::string(sub) + "/" + file;
      auto handle = lib->server->load_scene(std::string(kLibraryFolder) + "/" + sub + "/" + file);
      if (!handle) continue;
      auto b = cmd.spawn(AssetBundleLoading{}, BundleScene{*handle}, framework::Name{bundle},
                         framework::Transform{}, framework::Visibility::Inherited);
      b.set_parent(root);
    }
  }
}

void post_loading(framework::Sys& sys) {
  World& w = sys.world();
  auto* lib = sys.get_resource<LibraryAssets>();
  if (!lib) return;
  lib->server->update();
  auto& cmd = sys.commands();
  std::vector<Entity> hide;
  std::set<Entity> hidden;
  auto bundles = sys.query<const AssetBundleLoading, const BundleScene, const framework::Name>();
  for (Entity bundle : bundles.entities()) {
    const auto handle = w.get<BundleScene>(bundle)->handle;
    const std::string name = w.get<framework::Name>(bundle)->value;
    const auto scene = lib->server->shared_scene(handle);
    if (!scene) continue;  // still loading, or failed (the server said why)
    const auto nodes = worldmap::spawn_scene(w, bundle, scene);
    w.remove<BundleScene>(bundle);
    bool found = false;
    for (Entity e : nodes) {
      const auto* node_name = w.get<framework::Name>(e);
      if (!node_name) continue;
      const auto tags = utils::parse_node_name_tags(node_name->value, name);
      const std::string base(tags.name);
      if (tags.asset) {
        cmd.insert(e, AssetPrototype{base});
        log()->info("loaded asset `{}` (id={}) from `{}`", base, *tags.asset, name);
        found = true;
      }
      if (tags.hidden) {
        std::deque<Entity> queue{e};
        while (!queue.empty()) {
          const Entity h = queue.front();
          queue.pop_front();
          if (hidden.insert(h).second) hide.push_back(h);
          for (Entity c : w.children(h)) queue.push_back(c);
        }
      }
      if (tags.collider != utils::ColliderTag::None) {
        const auto* mesh = w.get<utils::Mesh3d>(e);
        if (!mesh) continue;
        if (!mesh->mesh) framework::fatal("mesh not loaded in loaded scene");
        auto points = utils::framework_points(mesh->mesh->positions);
        std::optional<physics::Shape> shape;
        if (tags.collider == utils::ColliderTag::Mesh) {
          auto indices = mesh->mesh->indices;
          if (indices.empty())
            for (std::uint32_t i = 0; i < points.size(); ++i) indices.push_back(i);
          if (auto t = physics::trimesh(std::move(points), std::move(indices))) shape = *t;
        } else if (auto h = physics::convex_hull(std::move(points))) {
          shape = *h;
        }
        if (!shape) {
          log()->warn("failed to create collider for mesh `{}` from `{}`", base, name);
          continue;
        }
        cmd.insert(e, AssetPrototypeCollider{physics::Collider{*shape}});
        cmd.insert(e,
                   physics::CollisionGroups{physics::group_bit(3), physics::CollisionGroups::kAll});
      }
    }
    if (found) {
      cmd.remove<AssetBundleLoading>(bundle);
    } else {
      cmd.despawn_recursive(bundle);
      log()->warn("bundle `{}` doesn't have any valid assets", name);
    }
  }
  for (Entity e : hide) {
    cmd.remove<utils::Mesh3d>(e);
    cmd.insert(e, framework::Visibility::Hidden);
  }
}

}  // namespace editor::assets
