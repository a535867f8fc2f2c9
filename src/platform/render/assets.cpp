#include "platform/render/assets.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>

#include "platform/render/asset_path.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/log.hpp"

namespace render {

namespace {
constexpr const char* kTarget = "vastrel_sim::render::assets";

using Stamp = std::pair<std::uintmax_t, std::filesystem::file_time_type>;
std::optional<Stamp> stamp_of(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  const auto time = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return Stamp{size, time};
}

std::size_t mesh_bytes(const GltfScene& scene) {
  std::size_t bytes = 0;
  for (const auto& m : scene.meshes)
    for (const auto& p : m.primitives) bytes += p.mesh.byte_size();
  return bytes;
}

// The scene, shared: its meshes' bytes stay counted until the last part of it goes.
std::expected<std::shared_ptr<const GltfScene>, std::string> held_scene(GltfScene scene,
                                                                        const std::string& path) {
  const std::size_t bytes = mesh_bytes(scene);
  if (auto taken = world_meshes().take(bytes, "scene `" + path + "`"); !taken)
    return std::unexpected(taken.error());
  return std::shared_ptr<const GltfScene>(new GltfScene(std::move(scene)),
                                          [bytes](const GltfScene* s) {
                                            delete s;
                                            world_meshes().give_back(bytes);
                                          });
}
}  // namespace

AssetServer::AssetServer(std::filesystem::path root)
    : root_(std::move(root)), worker_([this] { work(); }) {}

AssetServer::~AssetServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  worker_.join();
}

std::expected<std::filesystem::path, std::string> AssetServer::resolve(
    std::string_view path) const {
  return resolve_asset_path(root_, path);
}

std::expected<std::uint32_t, std::string> AssetServer::start(AssetKind kind,
                                                             std::string_view path) {
  auto file = resolve(path);
  if (!file) {
    log_to(kTarget, spdlog::level::warn, file.error());
    return std::unexpected(file.error());
  }
  auto key = std::make_pair(kind, *file);
  std::uint32_t id;
  if (auto it = by_file_.find(key); it != by_file_.end()) {
    id = it->second;
    Entry& e = entries_[id - 1];
    if (e.state == LoadState::Loading) return id;
    // A file changed since it was read is read again; whoever holds the old one keeps it.
    if (e.state == LoadState::Loaded && (!e.stamp || stamp_of(*file) == e.stamp)) return id;
    e.state = LoadState::Loading;
    e.error.clear();
  } else {
    entries_.push_back({kind, std::string(path), *file, LoadState::Loading, {}, {}, {}, {}});
    id = std::uint32_t(entries_.size());
    by_file_.emplace(key, id);
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({id, kind, std::string(path), {}});
  }
  wake_.notify_one();
  return id;
}

std::expected<SceneAsset, std::string> AssetServer::load_scene(std::string_view path) {
  auto id = start(AssetKind::Scene, path);
  if (!id) return std::unexpected(id.error());
  return scene_handle(*id);
}

SceneAsset AssetServer::scene_handle(std::uint32_t id) {
  // One token per loaded scene, shared by every copy of its handles; the last copy to go
  // tells the server, which may be gone by then.
  struct Token {
    std::shared_ptr<Released> released;
    std::uint32_t id;
    ~Token() {
      std::lock_guard lock(released->mutex);
      released->ids.push_back(id);
    }
  };
  Entry& e = entries_[id - 1];
  std::shared_ptr<const void> user = e.user.lock();
  if (!user) {
    user = std::make_shared<const Token>(released_, id);
    e.user = user;
  }
  return SceneAsset{id, std::move(user)};
}

void AssetServer::release_unused() {
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(released_->mutex);
    ids.swap(released_->ids);
  }
  lingering_.insert(lingering_.end(), ids.begin(), ids.end());
  std::vector<Job> jobs;
  std::erase_if(lingering_, [&](const std::uint32_t id) {
    Entry& e = entries_[id - 1];
    // A scene whose users went while it was loading is kept for the next one to ask; one asked
    // for again meanwhile has users again.
    if (e.state != LoadState::Loaded || !e.user.expired()) return true;
    auto& scene = std::get<std::shared_ptr<const GltfScene>>(e.value);
    // Parts of it still held (placed meshes) keep it for the next copy to share, not decode
    // again; it goes once they have gone too.
    if (scene.use_count() > 1) return false;
    jobs.push_back({id, e.kind, e.path, std::move(scene)});
    e.value = std::monostate{};
    e.state = LoadState::NotLoaded;
    return true;
  });
  if (jobs.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (auto& j : jobs) jobs_.push_back(std::move(j));
  }
  wake_.notify_one();
}

std::expected<ImageAsset, std::string> AssetServer::load_image(std::string_view path) {
  auto id = start(AssetKind::Image, path);
  if (!id) return std::unexpected(id.error());
  return ImageAsset{*id};
}

void AssetServer::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
    }
    if (job.release) {
      // Freed here rather than on the main thread, and handed back to the system: the pages
      // a large scene took stay with the allocator otherwise.
      image_budget_.held -= std::min(image_budget_.held, image_bytes(*job.release));
      job.release.reset();
      ::malloc_trim(0);
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
      idle_.notify_all();
      continue;
    }
    Done done{job.id, {}, {}};
    if (job.kind == AssetKind::Scene) {
      // Memory a file can make a decode take is an error of that file, never the end of the
      // process.
      try {
        auto scene = load_gltf(root_, job.path, &image_budget_);
        auto held = scene ? held_scene(std::move(*scene), job.path)
                          : std::unexpected(scene.error());
        if (held)
          done.value = std::move(*held);
        else
          done.error = held.error();
      } catch (const std::bad_alloc&) {
        done.error = fmt::format("scene `{}`: ran out of memory while decoding", job.path);
      }
      // What the decoder held besides the scene goes back to the system.
      ::malloc_trim(0);
    } else {
      auto file = resolve(job.path);
      auto image = file ? load_image_file(*file) : std::unexpected(file.error());
      if (image)
        done.value = std::move(*image);
      else
        done.error = image.error();
    }
    {
      std::lock_guard lock(mutex_);
      done_.push_back(std::move(done));
      --busy_;
    }
    idle_.notify_all();
  }
}

std::vector<AssetEvent> AssetServer::update() {
  // Before taking in loads: a scene whose users went while it loaded is kept.
  release_unused();
  std::vector<Done> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(done_);
  }
  std::vector<AssetEvent> events;
  for (auto& d : finished) {
    Entry& e = entries_[d.id - 1];
    if (d.error.empty()) {
      e.state = LoadState::Loaded;
      e.value = std::move(d.value);
      if (e.kind == AssetKind::Scene) e.stamp = stamp_of(e.file);
    } else {
      e.state = LoadState::Failed;
      e.error = d.error;
      log_to(kTarget, spdlog::level::err, d.error);
    }
    events.push_back({e.kind, d.id, e.state, e.path, e.error});
  }
  return events;
}

std::vector<AssetEvent> AssetServer::wait_all() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return jobs_.empty() && busy_ == 0; });
  }
  return update();
}

const AssetServer::Entry* AssetServer::entry(std::uint32_t id, AssetKind kind) const {
  if (id == 0 || id > entries_.size()) return nullptr;
  const Entry& e = entries_[id - 1];
  return e.kind == kind ? &e : nullptr;
}

LoadState AssetServer::state(SceneAsset h) const {
  auto* e = entry(h.id, AssetKind::Scene);
  return e ? e->state : LoadState::NotLoaded;
}
LoadState AssetServer::state(ImageAsset h) const {
  auto* e = entry(h.id, AssetKind::Image);
  return e ? e->state : LoadState::NotLoaded;
}

const GltfScene* AssetServer::scene(SceneAsset h) const {
  return shared_scene(h).get();
}
std::shared_ptr<const GltfScene> AssetServer::shared_scene(SceneAsset h) const {
  auto* e = entry(h.id, AssetKind::Scene);
  if (!e || e->state != LoadState::Loaded) return nullptr;
  const auto* s = std::get_if<std::shared_ptr<const GltfScene>>(&e->value);
  return s ? *s : nullptr;
}
const Image* AssetServer::image(ImageAsset h) const {
  auto* e = entry(h.id, AssetKind::Image);
  return e && e->state == LoadState::Loaded ? std::get_if<Image>(&e->value) : nullptr;
}

std::string AssetServer::error(SceneAsset h) const {
  auto* e = entry(h.id, AssetKind::Scene);
  return e ? e->error : std::string();
}
std::string AssetServer::error(ImageAsset h) const {
  auto* e = entry(h.id, AssetKind::Image);
  return e ? e->error : std::string();
}

}  // namespace render
