#pragma once
// The asset server: loads glTF scenes and images from below one asset folder on a worker thread;
// the main thread sees results, load states and ready events after update().

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/render/gltf.hpp"
#include "platform/render/image.hpp"

namespace render {

enum class LoadState { NotLoaded, Loading, Loaded, Failed };
enum class AssetKind { Scene, Image };

// Every copy of a scene handle is a user of the scene, and so is every part of it held through
// shared_scene: once the last is gone while the scene is loaded, the server lets the scene go
// (at an update) and its memory comes back; asked for again, it loads again.
struct SceneAsset {
  std::uint32_t id = 0;
  std::shared_ptr<const void> user;
  bool operator==(const SceneAsset& other) const { return id == other.id; }
};
struct ImageAsset {
  std::uint32_t id = 0;
  bool operator==(const ImageAsset&) const = default;
};

struct AssetEvent {
  AssetKind kind;
  std::uint32_t id;
  LoadState state;    // Loaded or Failed
  std::string path;   // as asked for
  std::string error;  // when Failed
};

class AssetServer {
 public:
  // `root` is the asset folder; by default "assets" in the working directory.
  explicit AssetServer(std::filesystem::path root = "assets");
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The file a path names, or why it is refused.
  std::expected<std::filesystem::path, std::string> resolve(std::string_view path) const;

  // Starts loading; the same file asked for twice gives the same handle (a failed load is tried
  // again, and one changed on disk since it was read is read again). A path outside the asset
  // folder is refused at once.
  std::expected<SceneAsset, std::string> load_scene(std::string_view path);
  std::expected<ImageAsset, std::string> load_image(std::string_view path);

  LoadState state(SceneAsset handle) const;
  LoadState state(ImageAsset handle) const;
  // The loaded asset, or null while loading, after a failure or for an unknown handle.
  const GltfScene* scene(SceneAsset handle) const;
  // The same scene to share: what holds a part of it (an entity's mesh) keeps it, and its
  // meshes' bytes come back to world_meshes() with the last holder.
  std::shared_ptr<const GltfScene> shared_scene(SceneAsset handle) const;
  const Image* image(ImageAsset handle) const;
  // Why a load failed; empty otherwise.
  std::string error(SceneAsset handle) const;
  std::string error(ImageAsset handle) const;

  // Takes in finished loads (call once per frame on the main thread) and returns their events;
  // lets go of the scenes whose last user went while they were loaded.
  std::vector<AssetEvent> update();
  // Blocks until every load started so far has finished, then runs update().
  std::vector<AssetEvent> wait_all();

 private:
  struct Entry {
    AssetKind kind;
    std::string path;
    std::filesystem::path file;
    LoadState state = LoadState::Loading;
    std::variant<std::monostate, std::shared_ptr<const GltfScene>, Image> value;
    std::string error;
    std::weak_ptr<const void> user;  // scenes: what the handles given out share
    std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>> stamp;  // as read
  };
  struct Job {
    std::uint32_t id;
    AssetKind kind;
    std::string path;
    // A scene let go: freed on the worker (unless parts of it are still held), images uncharged.
    std::shared_ptr<const GltfScene> release;
  };
  // The ids whose last handle went; shared with the handles, which may outlive the server.
  struct Released {
    std::mutex mutex;
    std::vector<std::uint32_t> ids;
  };
  struct Done {
    std::uint32_t id;
    std::variant<std::monostate, std::shared_ptr<const GltfScene>, Image> value;
    std::string error;
  };

  std::expected<std::uint32_t, std::string> start(AssetKind kind, std::string_view path);
  SceneAsset scene_handle(std::uint32_t id);
  void release_unused();
  const Entry* entry(std::uint32_t id, AssetKind kind) const;
  void work();

  std::filesystem::path root_;
  ImageBudget image_budget_;  // the worker's own
  std::vector<Entry> entries_;  // by id - 1; main thread only
  std::map<std::pair<AssetKind, std::filesystem::path>, std::uint32_t> by_file_;
  std::shared_ptr<Released> released_ = std::make_shared<Released>();
  std::vector<std::uint32_t> lingering_;  // without handles, waiting for their parts to go

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<Job> jobs_;
  std::vector<Done> done_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace render
