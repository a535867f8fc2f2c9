#pragma once
// One way for the package readers to find and open a type package's files, whether the
// package is a folder or a ZIP archive.
//
// Both readers are confined: the folder reader resolves every path to its canonical form
// (links followed) and refuses what lies outside its base, and the archive reader refuses
// entry names with ".." or absolute components. Archives are outside input, so their
// entry count and uncompressed sizes are capped before anything is decompressed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "exec_graph_toolbox/error.hpp"

struct zip;

namespace exec_graph_connector::external_types {

namespace fs = std::filesystem;
using exec_graph_toolbox::Error;
using exec_graph_toolbox::Result;

inline constexpr std::size_t kReadBufferSize = 8192;
inline constexpr const char* kOutsideOfBasePath = "outside of base path";

// A failed open or listing; `not_found` tells a missing file or folder from other failures.
struct FileError {
  std::string message;
  bool not_found = false;
};
template <class T>
using FileResult = std::expected<T, FileError>;

// A file or archive entry opened for reading, owned by the caller.
class OpenedFile {
 public:
  // Reads up to `size` bytes into `out`; 0 at the end.
  using ReadFn = std::function<Result<std::size_t>(char* out, std::size_t size)>;
  OpenedFile(ReadFn read, std::shared_ptr<void> handle)
      : read_(std::move(read)), handle_(std::move(handle)) {}
  // The rest of the file, read through one 8192-byte buffer.
  Result<std::string> read_all();

 private:
  ReadFn read_;
  std::shared_ptr<void> handle_;
};

class FolderReader {
 public:
  // Never fails: when the folder cannot be made canonical, `folder` itself is the base.
  static FolderReader create(const fs::path& folder);
  const fs::path& base() const { return base_; }

  // The base joined with `path` and normalised lexically, or "outside of base path".
  // Touches nothing on disk.
  Result<fs::path> resolve(const fs::path& path) const;
  struct Resolved {
    fs::path path;       // as `resolve` gives it
    fs::path canonical;  // links resolved; empty when nothing exists there
    bool is_folder = false;
  };
  // `resolve`, then the path with every link resolved: that must lie inside the base too
  // ("outside of base path"). A path where nothing exists is not a folder; a link loop is
  // an error.
  Result<Resolved> resolve_kind(const fs::path& path) const;

  FileResult<OpenedFile> open(const fs::path& path) const;
  // Every file below `start` (empty: the whole package), depth first, each folder's
  // entries in the reverse of the system's listing order. Paths that resolve outside the
  // base are dropped; a folder reached twice through links is walked once.
  std::vector<fs::path> list_all(const fs::path& start) const;
  FileResult<std::vector<fs::path>> list_folder(const fs::path& folder) const;

 private:
  explicit FolderReader(fs::path base) : base_(std::move(base)) {}
  fs::path base_;
};

// Caps that keep a hostile archive from exhausting memory or time.
struct ZipLimits {
  std::uint64_t max_entries = 65536;
  std::uint64_t max_total_size = std::uint64_t{1} << 30;  // uncompressed, all entries
  std::uint64_t max_entry_size = std::uint64_t{256} << 20;
};

// An opened ZIP archive: its central directory, entries in stored order.
class ZipArchive {
 public:
  // Fails with the archive library's text, or when the archive exceeds `limits`.
  static Result<ZipArchive> open(const fs::path& path, ZipLimits limits = {});
  ZipArchive(ZipArchive&&) noexcept = default;
  ZipArchive& operator=(ZipArchive&&) noexcept = default;

  std::size_t entry_count() const { return names_.size(); }
  const std::string& entry_name(std::size_t index) const { return names_[index]; }

 private:
  friend class ZipReader;
  ZipArchive() = default;
  std::shared_ptr<zip> archive_;
  std::vector<std::string> names_;
  std::vector<std::uint64_t> sizes_;
  ZipLimits limits_;
};

// "/"-rooted path of an archive entry: dialects/common.xml -> /dialects/common.xml.
fs::path archive_entry_path(const fs::path& path);
// Whether an entry name may be used: no "..", no absolute or drive component.
bool is_safe_entry_name(std::string_view name);

class ZipReader {
 public:
  explicit ZipReader(ZipArchive& archive) : archive_(&archive) {}

  FileResult<OpenedFile> open(const fs::path& path) const;
  // Entries in stored order below `start` (component by component), directory entries
  // included; unsafe entry names are left out.
  std::vector<fs::path> list_all(const fs::path& start) const;
  // Entries whose parent is exactly `folder`; never fails.
  FileResult<std::vector<fs::path>> list_folder(const fs::path& folder) const;

 private:
  ZipArchive* archive_;
};

// Either reader, for the package readers written once against both.
using PackageReader = std::variant<const FolderReader*, const ZipReader*>;
FileResult<OpenedFile> open_file(const PackageReader& reader, const fs::path& path);
std::vector<fs::path> list_all(const PackageReader& reader, const fs::path& start);
FileResult<std::vector<fs::path>> list_folder(const PackageReader& reader, const fs::path& folder);

// Text after the last dot of the file name; empty without one.
std::string file_extension(const fs::path& path);
// A path between double quotes, backslashes and quotes escaped, as log lines show paths.
std::string quoted_path(const fs::path& path);
// The text of an operating system error, with its number.
std::string os_error_text(const std::error_code& error);

}  // namespace exec_graph_connector::external_types
