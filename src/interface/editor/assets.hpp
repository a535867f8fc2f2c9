#pragma once
// The asset library: placeable models found below the asset folder, loaded under one hidden
// entity; the scene nodes tagged as assets become prototypes that the Place operation copies.

#include <filesystem>
#include <memory>
#include <string>

#include "framework/framework.hpp"
#include "platform/physics/physics.hpp"
#include "platform/render/assets.hpp"

namespace editor {

// A placeable template; its name is the tagged node's base name.
struct AssetPrototype {
  std::string name;
};

// A collision shape computed from the prototype's mesh, kept for copies (not a live collider).
struct AssetPrototypeCollider {
  physics::Collider collider;
};

namespace assets {

// Waiting for its scene.
struct AssetBundleLoading {};

// The scene a bundle waits for.
struct BundleScene {
  render::SceneAsset handle;
};

// The library's own asset server, rooted at the asset folder.
struct LibraryAssets {
  std::shared_ptr<render::AssetServer> server;
};

// Below the asset folder; models are read from "s3/buildings" and "s3/vehicles".
inline constexpr const char* kLibraryFolder = "s3";

void load_library(framework::Sys& sys);
void post_loading(framework::Sys& sys);

}  // namespace assets
}  // namespace editor
