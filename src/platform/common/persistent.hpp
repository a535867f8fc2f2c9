#pragma once
// Persistent settings: one record kept in one file. The file is read when the resource is
// created, and only a regular file within kMaxFileBytes is read; a missing file (and its
// folder) is created with the default record; a file that cannot be read or parsed is set aside
// with a ".bak" ending, the default is used and written in its place, and a notice naming the
// reason (with the line of a syntax error) is left for the user interface. Nothing here stops
// the program, and nothing waits on a pipe or a device.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/ron.hpp"

namespace persistent {

enum class Format { RonCompact, RonPretty };

// A settings file is a few hundred bytes; anything above this is not one.
inline constexpr std::size_t kMaxFileBytes = 1u << 20;

// How the record becomes text and back.
template <class T>
struct Codec {
  std::function<ron::Value(const T&)> to_ron;
  std::function<std::expected<T, std::string>(const ron::Value&)> from_ron;
};

// The file side, apart from the record type.
class File {
 public:
  File(std::string name, std::filesystem::path path, Format format)
      : name_(std::move(name)), path_(std::move(path)), format_(format) {}
  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }

  enum class ReadStatus { Ok, Missing, Failed };
  // The file's text, or why it could not be read (logged).
  std::pair<ReadStatus, std::string> read() const;
  // Replaces the whole file with the value's text.
  std::expected<void, std::string> write(const ron::Value& value) const;
  // Creates the parent folder and writes the value; logs what fails.
  std::expected<void, std::string> create(const ron::Value& value) const;
  // A device or a socket is neither moved nor written over: the notice for the user, naming
  // `why` it could not be used; nothing for any other file.
  std::optional<std::string> left_alone(const std::string& why) const;
  // Renames the file to "<path>.bak" (replacing an older one); the notice for the user, naming
  // `why` it could not be used, or the error.
  std::expected<std::string, std::string> set_aside(const std::string& why) const;
  // Writes the default over an unreadable file, with the log lines of a revert.
  void revert(const ron::Value& value) const;
  void log_loaded() const;
  void log_parse_error(const std::string& error) const;

 private:
  std::string name_;
  std::filesystem::path path_;
  Format format_;
};

template <class T>
class Persistent {
 public:
  // Loads at once. `sanitise` mends values that are readable but unusable (NaN and the like).
  static Persistent load(std::string name, std::filesystem::path path, Format format,
                         T default_value, Codec<T> codec,
                         std::function<void(T&)> sanitise = nullptr) {
    Persistent p(File(std::move(name), std::move(path), format), default_value, std::move(codec));
    const auto [status, text] = p.file_.read();
    const ron::Value defaults = p.codec_.to_ron(p.default_);
    if (status == File::ReadStatus::Missing) {
      (void)p.file_.create(defaults);
    } else if (status == File::ReadStatus::Failed) {
      p.set_aside_and_revert(defaults, text);
    } else {
      auto value = ron::parse(text);
      std::expected<T, std::string> record =
          value ? p.codec_.from_ron(*value) : std::unexpected(value.error());
      if (record) {
        p.value_ = std::move(*record);
        p.file_.log_loaded();
      } else {
        p.file_.log_parse_error(record.error());
        p.set_aside_and_revert(defaults, record.error());
      }
    }
    if (sanitise) sanitise(p.value_);
    return p;
  }

  const T& get() const { return value_; }
  T& get_mut() { return value_; }
  void set(T value) { value_ = std::move(value); }
  const T& default_value() const { return default_; }
  const File& file() const { return file_; }
  // Writes the current record to the file.
  std::expected<void, std::string> persist() const { return file_.write(codec_.to_ron(value_)); }
  std::expected<void, std::string> revert_to_default() {
    value_ = default_;
    return persist();
  }
  // Notices for the user (set-aside files), handed out once.
  std::vector<std::string> take_notices() { return std::exchange(notices_, {}); }

 private:
  Persistent(File file, T default_value, Codec<T> codec)
      : file_(std::move(file)),
        default_(default_value),
        value_(std::move(default_value)),
        codec_(std::move(codec)) {}
  void set_aside_and_revert(const ron::Value& defaults, const std::string& why) {
    if (auto left = file_.left_alone(why)) {
      notices_.push_back(std::move(*left));
      return;
    }
    auto notice = file_.set_aside(why);
    if (notice) notices_.push_back(std::move(*notice));
    file_.revert(defaults);
  }

  File file_;
  T default_;
  T value_;
  Codec<T> codec_;
  std::vector<std::string> notices_;
};

}  // namespace persistent
