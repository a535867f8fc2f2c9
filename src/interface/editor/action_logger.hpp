#pragma once
// The action log: the edits made in the editor, appended as one compact JSON object per line to
// "./VastrelSampleProject". A log that cannot be opened or written is reported once; the editor
// goes on without it.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "interface/editor/editor.hpp"

namespace editor {

enum class ActionType { Move = 0, Delete, Insert, Rotate, Scale, Noop };
std::string_view action_type_name(ActionType t);

struct Action {
  Micros timestamp = 0;
  ActionType action_type = ActionType::Noop;
  std::uint64_t asset_id = 0;
  std::optional<framework::Transform> transform;
};

// The record's line, without the line feed.
std::string action_json(const Action& action);
// A 32-bit float in the shortest form that reads back, whole values with ".0"; null when not
// finite.
std::string json_f32(float v);

struct ActionLogError {
  enum class Kind { Serialize, Io } kind = Kind::Io;
  std::string message;
};

struct ActionLogger {
  std::filesystem::path base_folder = "./";
  std::string project_name = "VastrelSampleProject";
  // Shared by every write; null when the file could not be opened.
  std::shared_ptr<std::FILE> file;
  // Whether the failure warning was given; shared so it is given once per program.
  std::shared_ptr<bool> warned = std::make_shared<bool>(false);

  // Writes and flushes one line.
  std::expected<void, ActionLogError> write_action_record(const Action& action) const;
};

// Base folder "./", project "VastrelSampleProject", its file opened for appending (created when
// missing) below `base_folder`.
ActionLogger action_logger_default(const std::filesystem::path& base_folder = "./");

// Records waiting to be written as a batch.
struct ActionRecords {
  std::vector<Action> records;
};

void init_action_logger(framework::Sys& sys);
void persist_actions(framework::Sys& sys);

framework::Plugin action_logger_plugin();

}  // namespace editor
