#include "platform/render/assets.hpp"

#include <fmt/format.h>

#include "platform/render/asset_path.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/log.hpp"

namespace render {

namespace {
constexpr const char* kTarget = "vastrel_sim::render::assets";
}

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
    if (e.state != LoadState::Failed) return id;
    e.state = LoadState::Loading;
    e.error.clear();
  } else {
    entries_.push_back({kind, std::string(path), *file, LoadState::Loading, {}, {}});
    id = std::uint32_t(entries_.size());
    by_file_.emplace(key, id);
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({id, kind, std::string(path)});
  }
  wake_.notify_one();
  return id;
}

std::expected<SceneAsset, std::string> AssetServer::load_scene(std::string_view path) {
  auto id = start(AssetKind::Scene, path);
  if (!id) return std::unexpected(id.error());
  return SceneAsset{*id};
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
    Done done{job.id, {}, {}};
    if (job.kind == AssetKind::Scene) {
      auto scene = load_gltf(root_, job.path, &image_budget_);
      if (scene)
        done.value = std::move(*scene);
      else
        done.error = scene.error();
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
  auto* e = entry(h.id, AssetKind::Scene);
  return e && e->state == LoadState::Loaded ? std::get_if<GltfScene>(&e->value) : nullptr;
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
