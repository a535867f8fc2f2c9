#pragma once
// Type packages: a folder or ZIP archive with "vastrel.toml" and either ROS 2 interface
// packages or MAVLink dialects, loaded as one plug-in source. Archives keep a binary cache
// of their content in the working directory, "." + archive file name + ".cache", keyed by
// the archive's canonical path, size, modification time and content digest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "exec_graph_connector/external_types/mavlink.hpp"
#include "exec_graph_connector/external_types/readers.hpp"
#include "exec_graph_connector/external_types/ros2_read.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_connector::external_types {

enum class VastrelPkgType : std::uint8_t { ros2 = 1, mavlink = 2 };

struct VastrelPkgDef {
  VastrelPkgType type = VastrelPkgType::ros2;
};

// Reads "vastrel.toml": the key `type`, "ros2" or "mavlink"; other keys are ignored.
Result<VastrelPkgDef> parse_vastrel_toml(std::string_view text);

using TypePackageContent = std::variant<Ros2Package, MavlinkPackageTypes>;

// A loaded package; its content never changes and it may be initialised into any number of
// registries.
class TypePackage {
 public:
  explicit TypePackage(TypePackageContent content) : content_(std::move(content)) {}
  const TypePackageContent& content() const { return content_; }
  // The plug-in operation: registers the types (refusals are logged) and always succeeds.
  std::expected<void, std::string> initialize(
      const exec_graph_runner::SharedRegistry& registry) const;

 private:
  TypePackageContent content_;
};

struct TypePackageOptions {
  // Where archive caches go; empty: the current working directory.
  fs::path cache_folder;
  ZipLimits zip_limits;
};

// The type-package source of the plug-in registry: a folder, or a file ending in ".zip".
Result<std::shared_ptr<const TypePackage>> load_type_package(
    const fs::path& path, const TypePackageOptions& options = {});

// ---- the cache ----

inline constexpr std::uint16_t kCacheHeaderSize = 16;
inline constexpr std::uint16_t kCacheVersion = 2;

// What a cache must match to stand for an archive.
struct ArchiveKey {
  std::string canonical_path;
  std::uint64_t size = 0;
  std::uint64_t stamp = 0;   // modification time, ns since 1970; 0 when unknown
  std::uint64_t digest = 0;  // of the archive's bytes
  bool operator==(const ArchiveKey&) const = default;
};

std::vector<std::uint8_t> encode_cache(const ArchiveKey& key, const TypePackageContent& content);
// Fails with "invalid cache header", "cache expired, <stored> != <current>", "cache does not
// match the archive" or the reason the payload does not decode.
Result<TypePackageContent> decode_cache(std::span<const std::uint8_t> bytes, const ArchiveKey& key);

}  // namespace exec_graph_connector::external_types
