#include "exec_graph_connector/external_types/readers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "exec_graph_connector/log.hpp"

namespace exec_graph_connector::external_types {

namespace {

constexpr const char* kLog = "exec_graph_connector::external_types::readers";

// `path` starts with every component of `base`.
bool within(const fs::path& base, const fs::path& path) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

FileError os_file_error(const std::error_code& error) {
  return FileError{os_error_text(error), error == std::errc::no_such_file_or_directory};
}

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string zip_archive_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

}  // namespace

std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

std::string file_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

Result<std::string> OpenedFile::read_all() {
  std::string out;
  char buffer[kReadBufferSize];
  for (;;) {
    auto got = read_(buffer, sizeof buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return out;
    out.append(buffer, *got);
  }
}

// ---- folders ----

FolderReader FolderReader::create(const fs::path& folder) {
  std::error_code error;
  fs::path base = fs::canonical(folder, error);
  return FolderReader(error ? folder : base);
}

Result<fs::path> FolderReader::resolve(const fs::path& path) const {
  fs::path joined = (base_ / path).lexically_normal();
  // "a/b/" normalises with an empty last component; it names the same folder.
  if (!joined.empty() && joined.filename().empty()) joined = joined.parent_path();
  if (!within(base_, joined)) return exec_graph_toolbox::fail(kOutsideOfBasePath);
  return joined;
}

Result<FolderReader::Resolved> FolderReader::resolve_kind(const fs::path& path) const {
  auto joined = resolve(path);
  if (!joined) return std::unexpected(std::move(joined.error()));
  std::error_code error;
  fs::path canonical = fs::canonical(*joined, error);
  if (error == std::errc::no_such_file_or_directory) return Resolved{*joined, {}, false};
  if (error) return exec_graph_toolbox::fail(os_error_text(error));
  // A link may lead anywhere; only where it ends counts.
  if (!within(base_, canonical)) return exec_graph_toolbox::fail(kOutsideOfBasePath);
  const bool is_folder = fs::is_directory(canonical, error);
  return Resolved{*joined, canonical, is_folder};
}

FileResult<OpenedFile> FolderReader::open(const fs::path& path) const {
  auto resolved = resolve_kind(path);
  if (!resolved) return std::unexpected(FileError{resolved.error().message});
  if (resolved->canonical.empty()) {
    return std::unexpected(
        os_file_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  // The canonical path holds no links; O_NOFOLLOW keeps a link swapped in meanwhile from
  // being followed, and O_NONBLOCK keeps a FIFO from blocking the open.
  const int fd =
      ::open(resolved->canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return std::unexpected(os_file_error(std::error_code(errno, std::generic_category())));
  auto handle = std::shared_ptr<int>(new int(fd), [](int* owned) {
    ::close(*owned);
    delete owned;
  });
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(os_file_error(std::error_code(errno, std::generic_category())));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(FileError{
        S_ISDIR(info.st_mode) ? os_error_text(std::make_error_code(std::errc::is_a_directory))
                              : "not a regular file"});
  }
  OpenedFile::ReadFn read = [fd](char* out, std::size_t size) -> Result<std::size_t> {
    for (;;) {
      const ssize_t got = ::read(fd, out, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      return exec_graph_toolbox::fail(
          os_error_text(std::error_code(errno, std::generic_category())));
    }
  };
  return OpenedFile(std::move(read), std::move(handle));
}

FileResult<std::vector<fs::path>> FolderReader::list_folder(const fs::path& folder) const {
  auto resolved = resolve_kind(folder);
  if (!resolved) return std::unexpected(FileError{resolved.error().message});
  if (resolved->canonical.empty()) {
    return std::unexpected(
        os_file_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  std::error_code error;
  fs::directory_iterator it(resolved->canonical, error);
  if (error) return std::unexpected(os_file_error(error));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    out.push_back(resolved->path / it->path().filename());
  }
  return out;
}

std::vector<fs::path> FolderReader::list_all(const fs::path& start) const {
  std::vector<fs::path> out;
  std::vector<fs::path> stack{start};
  // Canonical folders already walked: links back up the tree are not followed again.
  std::set<fs::path> walked;
  while (!stack.empty()) {
    fs::path path = std::move(stack.back());
    stack.pop_back();
    auto resolved = resolve_kind(path);
    if (!resolved) continue;
    if (!resolved->is_folder) {
      out.push_back(std::move(path));
      continue;
    }
    if (!walked.insert(resolved->canonical).second) continue;
    std::error_code error;
    fs::directory_iterator it(resolved->canonical, error);
    if (error) {
      log_to(kLog, spdlog::level::warn,
             fmt::format("failed to read directory: {}, error: {}", quoted_path(path),
                         os_error_text(error)));
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      stack.push_back(resolved->path / it->path().filename());
    }
  }
  return out;
}

// ---- archives ----

fs::path archive_entry_path(const fs::path& path) {
  const std::string text = path.generic_string();
  if (!text.empty() && text.front() == '/') return fs::path(text);
  return fs::path("/" + text);
}

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  std::size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return false;
    if (first && part.find(':') != std::string_view::npos) return false;  // a drive
    first = false;
    start = end + 1;
  }
  return true;
}

Result<ZipArchive> ZipArchive::open(const fs::path& path, ZipLimits limits) {
  int code = 0;
  zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (raw == nullptr) return exec_graph_toolbox::fail(zip_error_text(code));
  ZipArchive out;
  out.archive_ = std::shared_ptr<zip>(raw, [](zip_t* a) { zip_discard(a); });
  out.limits_ = limits;
  const zip_int64_t count = zip_get_num_entries(raw, 0);
  if (count < 0) return exec_graph_toolbox::fail(zip_archive_error(raw));
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    return exec_graph_toolbox::fail(fmt::format("archive has {} entries, more than the limit of {}",
                                                count, limits.max_entries));
  }
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(raw, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &stat) != 0 ||
        (stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
      return exec_graph_toolbox::fail(zip_archive_error(raw));
    }
    total += stat.size;
    if (total > limits.max_total_size) {
      return exec_graph_toolbox::fail(
          fmt::format("archive expands to more than the limit of {} bytes", limits.max_total_size));
    }
    out.names_.emplace_back(stat.name);
    out.sizes_.push_back(stat.size);
  }
  return out;
}

FileResult<OpenedFile> ZipReader::open(const fs::path& path) const {
  const std::string name = archive_entry_path(path).generic_string().substr(1);
  if (!is_safe_entry_name(name)) return std::unexpected(FileError{"invalid archive entry name"});
  zip_t* raw = archive_->archive_.get();
  const zip_int64_t index = zip_name_locate(raw, name.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) return std::unexpected(FileError{zip_error_text(ZIP_ER_NOENT), true});
  const std::uint64_t size = archive_->sizes_[static_cast<std::size_t>(index)];
  if (size > archive_->limits_.max_entry_size) {
    return std::unexpected(
        FileError{fmt::format("archive entry of {} bytes is larger than the limit of {}", size,
                              archive_->limits_.max_entry_size)});
  }
  zip_file_t* file = zip_fopen_index(raw, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return std::unexpected(FileError{zip_archive_error(raw)});
  // The opened entry keeps its archive alive.
  auto handle = std::shared_ptr<zip_file_t>(
      file, [archive = archive_->archive_](zip_file_t* f) { zip_fclose(f); });
  // The stored size was checked; an entry that inflates past it is refused, whatever its
  // header claimed.
  auto left = std::make_shared<std::uint64_t>(size);
  OpenedFile::ReadFn read = [file, left](char* out, std::size_t want) -> Result<std::size_t> {
    const zip_int64_t got = zip_fread(file, out, want);
    if (got < 0) return exec_graph_toolbox::fail(zip_error_strerror(zip_file_get_error(file)));
    if (static_cast<std::uint64_t>(got) > *left) {
      return exec_graph_toolbox::fail("archive entry is larger than its stored size");
    }
    *left -= static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  };
  return OpenedFile(std::move(read), std::move(handle));
}

std::vector<fs::path> ZipReader::list_all(const fs::path& start) const {
  const fs::path root = archive_entry_path(start);
  std::vector<fs::path> out;
  for (const std::string& name : archive_->names_) {
    if (!is_safe_entry_name(name)) {
      log_to(kLog, spdlog::level::warn,
             fmt::format("skipping archive entry `{}`: invalid name", name));
      continue;
    }
    fs::path path = archive_entry_path(name);
    if (start.empty() || within(root, path)) out.push_back(std::move(path));
  }
  return out;
}

FileResult<std::vector<fs::path>> ZipReader::list_folder(const fs::path& folder) const {
  fs::path root = archive_entry_path(folder);
  if (root.filename().empty() && root != "/") root = root.parent_path();
  std::vector<fs::path> out;
  for (const std::string& name : archive_->names_) {
    if (!is_safe_entry_name(name)) continue;
    fs::path path = archive_entry_path(name);
    fs::path own = path;
    if (own.filename().empty()) own = own.parent_path();  // a directory entry "a/b/"
    if (own.parent_path() == root) out.push_back(std::move(path));
  }
  return out;
}

// ---- either reader ----

FileResult<OpenedFile> open_file(const PackageReader& reader, const fs::path& path) {
  return std::visit([&](auto* r) { return r->open(path); }, reader);
}
std::vector<fs::path> list_all(const PackageReader& reader, const fs::path& start) {
  return std::visit([&](auto* r) { return r->list_all(start); }, reader);
}
FileResult<std::vector<fs::path>> list_folder(const PackageReader& reader, const fs::path& folder) {
  return std::visit([&](auto* r) { return r->list_folder(folder); }, reader);
}

}  // namespace exec_graph_connector::external_types
