#include "platform/common/persistent.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "framework/log.hpp"

namespace persistent {
namespace {

auto log() { return framework::logger("common::persistent"); }

}  // namespace

std::pair<File::ReadStatus, std::string> File::read() const {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec) && !ec) return {ReadStatus::Missing, {}};
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad() || std::filesystem::is_directory(path_, ec)) {
    const std::string why =
        ec ? ec.message() : std::string("the file cannot be opened for reading");
    log()->error("failed to load {} from {}: {}", name_, path_.string(), why);
    return {ReadStatus::Failed, why};
  }
  return {ReadStatus::Ok, text.str()};
}

std::expected<void, std::string> File::write(const ron::Value& value) const {
  const std::string text = ron::write(value, {.pretty = format_ == Format::RonPretty});
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(fmt::format("cannot open {} for writing", path_.string()));
  out << text;
  out.flush();
  if (!out) return std::unexpected(fmt::format("cannot write {}", path_.string()));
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

std::expected<std::string, std::string> File::set_aside() const {
  std::filesystem::path bak = path_;
  bak += ".bak";
  std::error_code ec;
  std::filesystem::rename(path_, bak, ec);
  if (ec) {
    log()->error("failed to set {} aside as {}: {}", name_, bak.string(), ec.message());
    return std::unexpected(ec.message());
  }
  log()->warn("set the unreadable {} aside as {}", name_, bak.string());
  return fmt::format("The {} file could not be read; it was kept as {} and defaults are used.",
                     name_, bak.string());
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
  log()->error("failed to load {} from {} due to a deserialization error", name_, path_.string());
  log()->debug("{}: {}", name_, error);
}

}  // namespace persistent
