#include "platform/states/states.hpp"

#include <nlohmann/json.hpp>

namespace vastrel_sim {

std::string_view app_state_name(AppState s) {
  static constexpr std::string_view names[] = {"Login",      "Restart",    "CityGen",
                                               "Loading",    "Connecting", "Initializing",
                                               "Simulation", "Error"};
  return names[static_cast<int>(s)];
}

std::string_view spawned_object_name(SpawnedObject v) {
  static constexpr std::string_view names[] = {"terrain", "obstacle", "vehicle", "goal"};
  return names[static_cast<int>(v)];
}

std::expected<SpawnedObject, std::string> spawned_object_from_name(std::string_view name) {
  for (int i = 0; i < 4; ++i)
    if (spawned_object_name(static_cast<SpawnedObject>(i)) == name)
      return static_cast<SpawnedObject>(i);
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `terrain`, `obstacle`, `vehicle`, `goal`", name));
}

std::string spawned_object_to_json(SpawnedObject v) {
  return nlohmann::json(std::string(spawned_object_name(v))).dump();
}

std::expected<SpawnedObject, std::string> spawned_object_from_json(std::string_view json) {
  const auto value = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (value.is_string()) return spawned_object_from_name(value.get<std::string>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return spawned_object_from_name(value.begin().key());
  return std::unexpected(std::string(
      "invalid type: expected unit variant `terrain`, `obstacle`, `vehicle` or `goal`"));
}

}  // namespace vastrel_sim
