#pragma once
// Decoded meshes shared by everything that names their file: one decode per file while anything
// holds it, whatever scale each user draws it at (a scale is the user's transform, not another
// decode). A file changed on disk is decoded again for its next user; the old mesh stays with
// the users that hold it and goes with the last of them. Every decoded mesh the world holds
// counts against one budget, and comes back when its last user goes.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/meshes/mesh_import.hpp"

namespace meshes {

// The version of a file on disk: a rewrite gives another stamp.
struct FileStamp {
  std::uintmax_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};
std::expected<FileStamp, std::string> file_stamp(const std::filesystem::path& file);

class MeshCache {
 public:
  using Mesh = std::shared_ptr<const ImportedMesh>;
  explicit MeshCache(render::HeldMeshes& held) : held_(held) {}
  MeshCache(const MeshCache&) = delete;
  MeshCache& operator=(const MeshCache&) = delete;

  // The mesh of `file` (resolved below `root`) unscaled. Readers of one file at once wait for
  // one decode. Running out of memory is an error naming the file, never an exception.
  std::expected<Mesh, std::string> read(const std::filesystem::path& root,
                                        const std::filesystem::path& file,
                                        const MeshBudget& budget = {});

  // The process's meshes, counted against render::world_meshes().
  static MeshCache& shared();

 private:
  struct Pending {
    bool done = false;
    std::expected<Mesh, std::string> result;
  };
  struct Entry {
    FileStamp stamp;
    std::weak_ptr<const ImportedMesh> mesh;
    std::weak_ptr<Pending> pending;
  };
  render::HeldMeshes& held_;
  std::mutex mutex_;
  std::condition_variable decoded_;
  std::map<std::string, Entry> entries_;  // by resolved file
};

}  // namespace meshes
