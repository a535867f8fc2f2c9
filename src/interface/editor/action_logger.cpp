#include "interface/editor/action_logger.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>

#include "framework/log.hpp"

namespace editor {

namespace {

auto log() { return framework::logger("editor::action_logger"); }

void warn_once(const ActionLogger& logger, const std::string& what) {
  if (*logger.warned) return;
  *logger.warned = true;
  log()->warn("the action log is off: {}", what);
}

std::string u128_text(Micros v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

std::string path_text(const ActionLogger& l, const std::string& name) {
  return (l.base_folder / name).string();
}

}  // namespace

std::string_view action_type_name(ActionType t) {
  switch (t) {
    case ActionType::Move:
      return "Move";
    case ActionType::Delete:
      return "Delete";
    case ActionType::Insert:
      return "Insert";
    case ActionType::Rotate:
      return "Rotate";
    case ActionType::Scale:
      return "Scale";
    case ActionType::Noop:
      return "Noop";
  }
  return "Noop";
}

std::string json_f32(float v) {
  if (!std::isfinite(v)) return "null";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string action_json(const Action& a) {
  std::string out;
  out.reserve(128);
  out += "{\"timestamp\":" + u128_text(a.timestamp);
  out += ",\"action_type\":\"" + std::string(action_type_name(a.action_type)) + "\"";
  out += ",\"asset_id\":" + std::to_string(a.asset_id);
  out += ",\"transform\":";
  if (!a.transform) {
    out += "null";
  } else {
    const auto& t = *a.transform;
    out += "{\"translation\":[" + json_f32(t.translation.x) + "," + json_f32(t.translation.y) +
           "," + json_f32(t.translation.z) + "],\"rotation\":[" + json_f32(t.rotation.x) + "," +
           json_f32(t.rotation.y) + "," + json_f32(t.rotation.z) + "," + json_f32(t.rotation.w) +
           "],\"scale\":[" + json_f32(t.scale.x) + "," + json_f32(t.scale.y) + "," +
           json_f32(t.scale.z) + "]}";
  }
  out += "}";
  return out;
}

std::expected<void, ActionLogError> ActionLogger::write_action_record(const Action& action) const {
  const auto holder = file;  // keeps the file open for this call
  if (!holder) {
    warn_once(*this, fmt::format("cannot open {}", path_text(*this, project_name)));
    return std::unexpected(ActionLogError{ActionLogError::Kind::Io, "the action file is not open"});
  }
  const std::string line = action_json(action) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), holder.get()) != line.size() ||
      std::fflush(holder.get()) != 0) {
    const std::string why = std::strerror(errno);
    std::clearerr(holder.get());
    warn_once(*this, fmt::format("cannot write the action file: {}", why));
    return std::unexpected(ActionLogError{ActionLogError::Kind::Io, why});
  }
  return {};
}

ActionLogger action_logger_default(const std::filesystem::path& base_folder) {
  ActionLogger l;
  l.base_folder = base_folder;
  const std::string path = path_text(l, l.project_name);
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    l.file = std::shared_ptr<std::FILE>(f, [](std::FILE* p) { std::fclose(p); });
  } else {
    warn_once(l, fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  }
  return l;
}

void init_action_logger(framework::Sys& sys) {
  auto& l = sys.resource<ActionLogger>();
  l.project_name = "SampleProject";
  const std::string path = path_text(l, l.project_name) + ".actions";
  // Only created; nothing is written to it.
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) std::fclose(f);
}

void persist_actions(framework::Sys& sys) {
  auto& batch = sys.resource<ActionRecords>();
  if (batch.records.empty()) return;
  const auto& logger = sys.resource<ActionLogger>();
  std::cerr << fmt::format("[{}:{}] Persisting to action file as batch\n", __FILE__, __LINE__);
  auto records = std::move(batch.records);
  batch.records.clear();
  for (std::size_t i = 0; i < records.size(); ++i)
    if (logger.write_action_record(records[i])) std::cout << "Persisted " << i + 1 << " actions \n";
  std::cout.flush();
}

framework::Plugin action_logger_plugin() {
  return {"ActionLoggerPlugin", [](framework::App& app) {
            auto& w = app.world();
            if (!w.contains_resource<ActionLogger>()) w.insert_resource(action_logger_default());
            w.init_resource<ActionRecords>();
            app.add_systems(framework::kStartup,
                            framework::system("editor::init_action_logger", init_action_logger));
            app.add_systems(framework::kUpdate,
                            framework::system("editor::persist_actions", persist_actions));
          }};
}

}  // namespace editor
