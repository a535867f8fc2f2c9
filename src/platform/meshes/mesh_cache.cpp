#include "platform/meshes/mesh_cache.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstring>
#include <new>

namespace meshes {

namespace fs = std::filesystem;

// Meshes at least this large hand their memory back to the system once freed.
constexpr std::size_t kTrimBytes = std::size_t{16} << 20;

std::expected<FileStamp, std::string> file_stamp(const fs::path& file) {
  struct ::stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return FileStamp{std::uintmax_t(st.st_size),
                   std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   std::uint64_t(st.st_ino)};
}

MeshCache& MeshCache::shared() {
  static MeshCache cache(render::world_meshes());
  return cache;
}

std::expected<MeshCache::Mesh, std::string> MeshCache::read(const fs::path& root,
                                                            const fs::path& file,
                                                            const MeshBudget& budget) {
  // A file that cannot be looked at is left to the reader, whose errors say why.
  const auto stamp = file_stamp(file);
  if (!stamp) {
    auto data = read_mesh_file(root, file, {1, 1, 1}, budget);
    if (!data) return std::unexpected(data.error());
    return Mesh(std::make_shared<const ImportedMesh>(std::move(*data)));
  }
  const std::string key = file.string();
  std::shared_ptr<Pending> mine;
  {
    std::unique_lock lock(mutex_);
    std::erase_if(entries_, [](const auto& kv) {
      return kv.second.mesh.expired() && kv.second.pending.expired();
    });
    Entry& e = entries_[key];
    if (e.stamp == *stamp) {
      if (auto mesh = e.mesh.lock()) return mesh;
      if (auto pending = e.pending.lock()) {
        decoded_.wait(lock, [&] { return pending->done; });
        return pending->result;
      }
    }
    mine = std::make_shared<Pending>();
    e = Entry{*stamp, {}, mine};
  }
  const std::string name = asset_name(root, file);
  std::expected<Mesh, std::string> result = std::unexpected(std::string());
  try {
    auto data = read_mesh_file(root, file, {1, 1, 1}, budget);
    if (!data) {
      result = std::unexpected(data.error());
    } else {
      const std::size_t bytes =
          data->mesh.byte_size() + data->hull.size() * sizeof(framework::Vec3);
      if (auto taken = held_.take(bytes, "mesh file '" + name + "'"); !taken) {
        result = std::unexpected(taken.error());
      } else {
        render::HeldMeshes* held = &held_;
        result = Mesh(new ImportedMesh(std::move(*data)), [held, bytes](const ImportedMesh* m) {
          delete m;
          held->give_back(bytes);
          // A large mesh's pages go back to the system, not only to the allocator.
          if (bytes >= kTrimBytes) ::malloc_trim(0);
        });
      }
    }
  } catch (const std::bad_alloc&) {
    result = std::unexpected(fmt::format(
        "mesh file '{}': ran out of memory while decoding (the decoded budget is {} MiB)", name,
        budget.decoded_bytes >> 20));
  }
  // The importer's own copy of a large file is gone by now: its pages go back to the system.
  if (!result || (*result)->mesh.byte_size() >= kTrimBytes) ::malloc_trim(0);
  {
    std::lock_guard lock(mutex_);
    mine->result = result;
    mine->done = true;
    if (auto it = entries_.find(key); it != entries_.end() && it->second.pending.lock() == mine) {
      if (result) it->second.mesh = *result;
      it->second.pending.reset();
    }
  }
  decoded_.notify_all();
  return result;
}

}  // namespace meshes
