#include "platform/render/asset_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include <system_error>

namespace render {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> resolve_asset_path(const fs::path& asset_root,
                                                        std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("empty asset path"));
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("asset path contains a NUL character"));
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(asset_root, ec), ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot resolve the asset folder `{}`: {}", asset_root.string(), ec.message()));
  fs::path candidate = fs::weakly_canonical(root / fs::path(path), ec);
  if (ec)
    return std::unexpected(fmt::format("cannot resolve asset path `{}`: {}", path, ec.message()));
  // Inside means: the root's components are a prefix of the candidate's.
  auto r = root.begin(), c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
    if (c == candidate.end() || *r != *c)
      return std::unexpected(
          fmt::format("asset path `{}` is outside the asset folder", path));
  }
  return candidate;
}

namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens without blocking (a FIFO with no writer would hold open(2) for ever) and checks the
// opened file itself, so nothing can swap it between the check and the read.
std::expected<std::size_t, std::string> open_checked(Fd& file, const fs::path& path,
                                                     std::size_t max_bytes,
                                                     std::string_view what) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) {
    int err = errno;
    return std::unexpected(
        fmt::format("cannot open {} '{}': {}", what, path.string(), std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    int err = errno;
    return std::unexpected(
        fmt::format("cannot read {} '{}': {}", what, path.string(), std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("{} '{}' is not a regular file", what, path.string()));
  auto size = static_cast<std::size_t>(st.st_size);
  if (st.st_size < 0 || size > max_bytes)
    return std::unexpected(fmt::format("{} '{}' is {} bytes, above the budget of {} bytes", what,
                                       path.string(), st.st_size, max_bytes));
  return size;
}

}  // namespace

std::expected<std::string, std::string> read_input_file(const fs::path& path,
                                                        std::size_t max_bytes,
                                                        std::string_view what) {
  Fd file;
  auto size = open_checked(file, path, max_bytes, what);
  if (!size) return std::unexpected(size.error());
  std::string text(*size, '\0');
  std::size_t done = 0;
  // The file may change size while we read: never read past the budget, stop at its end.
  while (true) {
    if (done == text.size()) {
      if (text.size() >= max_bytes) {
        char probe;
        ssize_t n = ::read(file.fd, &probe, 1);
        if (n > 0)
          return std::unexpected(fmt::format("{} '{}' is above the budget of {} bytes", what,
                                             path.string(), max_bytes));
        if (n == 0) break;
        if (errno == EINTR) continue;
        int err = errno;
        return std::unexpected(
            fmt::format("cannot read {} '{}': {}", what, path.string(), std::strerror(err)));
      }
      text.resize(std::min(max_bytes, std::max<std::size_t>(text.size() * 2, 4096)));
    }
    ssize_t n = ::read(file.fd, text.data() + done, text.size() - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return std::unexpected(
          fmt::format("cannot read {} '{}': {}", what, path.string(), std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

std::expected<void, std::string> check_input_file(const fs::path& path, std::size_t max_bytes,
                                                  std::string_view what) {
  Fd file;
  auto size = open_checked(file, path, max_bytes, what);
  if (!size) return std::unexpected(size.error());
  return {};
}

}  // namespace render
