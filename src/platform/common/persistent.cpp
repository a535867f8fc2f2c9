#include "platform/common/persistent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "framework/log.hpp"
#include "platform/render/asset_path.hpp"

namespace persistent {
namespace {

auto log() { return framework::logger("common::persistent"); }

// The reader's "L:C: what" as "line L, column C: what"; other errors unchanged.
std::string describe_error(const std::string& error) {
  const auto first = error.find(':');
  const auto second = first == std::string::npos ? first : error.find(':', first + 1);
  auto digits = [&](std::size_t from, std::size_t to) {
    return to > from &&
           std::all_of(error.begin() + std::ptrdiff_t(from), error.begin() + std::ptrdiff_t(to),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  if (second == std::string::npos || !digits(0, first) || !digits(first + 1, second)) return error;
  std::string what = error.substr(second + 1);
  if (!what.empty() && what.front() == ' ') what.erase(0, 1);
  return fmt::format("line {}, column {}: {}", error.substr(0, first),
                     error.substr(first + 1, second - first - 1), what);
}

}  // namespace

std::pair<File::ReadStatus, std::string> File::read() const {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec) && !ec) return {ReadStatus::Missing, {}};
  // Only a regular file within the budget: a pipe or a device would block or never end.
  auto text = render::read_input_file(path_, kMaxFileBytes, "settings file");
  if (!text) {
    log()->error("failed to load {} from {}: {}", name_, path_.string(), text.error());
    return {ReadStatus::Failed, text.error()};
  }
  return {ReadStatus::Ok, std::move(*text)};
}

std::expected<void, std::string> File::write(const ron::Value& value) const {
  const std::string text = ron::write(value, {.pretty = format_ == Format::RonPretty});
  // Opened without waiting (a named pipe would block until read) and emptied only once it is
  // known to be a regular file.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    if (err == ENXIO)
      return std::unexpected(fmt::format("{} is not a regular file", path_.string()));
    return std::unexpected(
        fmt::format("cannot open {} for writing: {}", path_.string(), std::strerror(err)));
  }
  auto fail = [&](std::string why) {
    ::close(fd);
    return std::unexpected(std::move(why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return fail(fmt::format("{} is not a regular file", path_.string()));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0)
    return fail(fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno)));
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return fail(fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno)));
    done += std::size_t(n);
  }
  if (::close(fd) != 0)
    return std::unexpected(
        fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno)));
  return {};
}

std::expected<void, std::string> File::create(const ron::Value& value) const {
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) {
      log()->error("failed to create the parent directory for {} at {}: {}", name_, path_.string(),
                   ec.message());
      return std::unexpected(ec.message());
    }
  }
  auto written = write(value);
  if (!written)
    log()->error("failed to save default {} to {}: {}", name_, path_.string(), written.error());
  return written;
}

std::optional<std::string> File::left_alone(const std::string& why) const {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path_, ec).type();
  if (ec ||
      (type != std::filesystem::file_type::character && type != std::filesystem::file_type::block &&
       type != std::filesystem::file_type::socket))
    return std::nullopt;
  log()->warn("left {} as it is: {} is a device or a socket", name_, path_.string());
  return fmt::format(
      "The {} file could not be read ({}); it was left as it is and defaults are used.", name_,
      describe_error(why));
}

std::expected<std::string, std::string> File::set_aside(const std::string& why) const {
  std::filesystem::path bak = path_;
  bak += ".bak";
  std::error_code ec;
  std::filesystem::rename(path_, bak, ec);
  if (ec) {
    log()->error("failed to set {} aside as {}: {}", name_, bak.string(), ec.message());
    return std::unexpected(ec.message());
  }
  log()->warn("set the unreadable {} aside as {}", name_, bak.string());
  return fmt::format("The {} file could not be read ({}); it was kept as {} and defaults are used.",
                     name_, describe_error(why), bak.string());
}

void File::revert(const ron::Value& value) const {
  log()->info("attempting to revert {} to default in {} automatically", name_, path_.string());
  auto written = write(value);
  if (written)
    log()->info("reverted {} to default in {}", name_, path_.string());
  else
    log()->error("failed to revert {} to default in {}: {}", name_, path_.string(),
                 written.error());
}

void File::log_loaded() const { log()->info("loaded {} from {}", name_, path_.string()); }

void File::log_parse_error(const std::string& error) const {
  log()->error("failed to load {} from {} due to a deserialization error: {}", name_,
               path_.string(), describe_error(error));
}

}  // namespace persistent
