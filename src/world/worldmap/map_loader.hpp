#pragma once
// Loading a glTF map (an OSM2World export, or a plain map whose node names carry tags) from
// below the asset folder: the scene's nodes become entities, map objects get their class and
// identifier, are made editable, re-centred on their footprint and given static colliders; a
// ground plane lies beside the scene.

#include <memory>
#include <string>

#include "framework/framework.hpp"
#include "platform/objects/loading.hpp"
#include "platform/render/assets.hpp"
#include "world/worldmap/osm_data.hpp"

namespace worldmap {

// The raw "extras" JSON of a scene node.
struct GltfExtras {
  std::string value;
};

// The scene a map entity waits for.
struct MapScene {
  render::SceneAsset handle;
};

// The asset server that loads maps.
struct MapAssets {
  std::shared_ptr<render::AssetServer> server;
};

// The entity that holds a loaded map's scene.
struct MapRoot {};

// Present once start-up has spawned the map, so a restart knows to load it again.
struct MapSpawned {};

void spawn_gltf_scene(framework::Sys& sys);
// On entering NotLoaded after start-up: spawns the ground and the map again.
void reload_map(framework::Sys& sys);
void post_loading(framework::Sys& sys);
// Whether a map or placed object's scene is still loading: physics steps wait for it.
bool scene_loading(const framework::World& world);

// Spawns one entity per node of `scene` below `root` (names, transforms, extras, meshes with
// materials) and returns them in node order. The meshes are shared, never written: every copy
// placed from one file holds the one decoded mesh the asset server made, and keeps it while any
// of them lives; what changes one copy's look gives that copy a component of its own.
std::vector<framework::Entity> spawn_scene(framework::World& world, framework::Entity root,
                                           const std::shared_ptr<const render::GltfScene>& scene);

// Processes the spawned entities of a ready scene (the OSM2World or the tagged-node path). With
// `objects`, each map object that gets colliders is marked as an obstacle of its own.
void process_scene(framework::World& world, const std::vector<framework::Entity>& entities,
                   bool objects = false);

framework::Plugin map_loader_plugin();

}  // namespace worldmap
