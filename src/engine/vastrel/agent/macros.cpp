#include "engine/vastrel/agent/macros.hpp"

#include <nlohmann/json.hpp>

namespace vastrel::agent {

namespace {

struct Pin {
  const char* name;
  const char* type;
  const char* help = nullptr;
};

struct Macro {
  const char* id;
  const char* label;
  std::vector<Pin> inputs, outputs;
};

nlohmann::ordered_json pins_json(const std::vector<Pin>& pins) {
  auto out = nlohmann::ordered_json::array();
  for (const Pin& p : pins) {
    nlohmann::ordered_json pin = {{"name", p.name}, {"valueType", p.type}};
    if (p.help) pin["helpText"] = p.help;
    out.push_back(std::move(pin));
  }
  return out;
}

std::string document(const Macro& m) {
  using J = nlohmann::ordered_json;
  J entry = {{"id", "0"},
             {"type", "macro/entry"},
             {"spec", {{"outputs", pins_json(m.inputs)}}},
             {"configuration", {{"userDefinedOutputs", pins_json(m.inputs)}}},
             {"metadata", {{"positionX", "280"}, {"positionY", "370"}}}};
  J exit = {{"id", "1"},
            {"type", "macro/exit"},
            {"spec", {{"inputs", pins_json(m.outputs)}}},
            {"configuration", {{"userDefinedInputs", pins_json(m.outputs)}}},
            {"metadata", {{"positionX", "450"}, {"positionY", "370"}}}};
  J doc = {{"metadata",
            {{"type", m.id}, {"label", m.label}, {"category", "Unsorted"}, {"helpText", ""}}},
           {"nodes", J::array({std::move(entry), std::move(exit)})}};
  return doc.dump();
}

std::vector<Macro> macros() {
  const std::vector<Pin> filter_in{{"input", "float"}};
  const std::vector<Pin> filter_out{{"output", "float"}, {"error", "float"}};
  return {
      {"robotics/follower/LOS_follower",
       "GenericWaypointFollower",
       {{"flow", "flow"},
        {"position", "vec3"},
        {"waypoints", "array<vec3>"},
        {"waypointIndex", "integer"},
        {"lineOfSightRadius", "float"}},
       {{"flow", "flow"},
        {"lookaheadDistance", "float"},
        {"currentWaypoint", "vec3"},
        {"status", "boolean"}}},
      {"robotics/filters/ensemble_kalman", "EnsembleKF", filter_in, filter_out},
      {"robotics/filters/extended_kalman", "EKF", filter_in, filter_out},
      {"robotics/filters/unscented_kalman", "UKF", filter_in, filter_out},
      {"robotics/filters/kalman", "KF", filter_in, filter_out},
      {"robotics/obstacleavoidance",
       "ObstacleAvoidance",
       {{"flow", "flow"},
        {"position", "vec3", "Position of vehicle vector"},
        {"orientation", "vec3", "Orientation of UAV vector"},
        {"obstaclePoints", "array<vec3>", "Positions of obstacles matrix"},
        {"targetPosition", "vec3", "Position of target vector"},
        {"sensorHorizFieldView", "vec2"},
        {"sensorVertFieldView", "vec2"},
        {"sensorLocation", "vec3"},
        {"sensorOrientation", "vec3"},
        {"vehicleRadius", "float"},
        {"minDistToObstacle", "float"}},
       {{"flow", "flow"},
        {"desiredPosition", "vec3", "Desired direction vector"},
        {"desiredYaw", "float", "Desired yaw scalar"},
        {"status", "integer", "Status of obstacle-free direction 0 | 1 | 2 | 3"}}},
      {"robotics/orbitfollower",
       "OrbitFollower",
       {{"flow", "flow"},
        {"Position", "vec3", "Current UAV pose [x y z course] vector"},
        {"Center", "vec3", "Center of orbit [x y z] vector"},
        {"Radius", "float", "Radius of orbit positive scalar"},
        {"TurnDirection", "float", "Direction of orbit scalar"},
        {"LookaheadDistance", "float", "Lookahead distance for tracking orbit positive scalar"}},
       {{"flow", "flow"},
        {"LookaheadPoint", "vec3", "Lookahead point on path [x y z] position vector"},
        {"DesiredCourse", "float", "Desired course numeric scalar"},
        {"DesiredYaw", "float", "Desired yaw numeric scalar"}}},
      {"robotics/controller/pid",
       "PIDController",
       {{"flow", "flow"},
        {"a0", "float"},
        {"a1", "float"},
        {"delay", "float"},
        {"position", "vec3"},
        {"velocity", "vec3"}},
       {{"error", "float"}}},
      {"robotics/controller/position_controller",
       "PositionController",
       {{"flow", "flow"}, {"timestamp", "integer"}, {"position", "vec3"}, {"velocity", "vec3"}},
       {{"statusCode", "integer"}}},
      {"robotics/px4/uorbread",
       "uORBRead",
       {{"flow", "flow"}, {"Topic", "string"}},
       {{"flow", "flow"}, {"Msg", "vec4"}, {"Status", "integer"}}},
      {"robotics/px4/uorbwrite",
       "uORBWrite",
       {{"flow", "flow"}, {"Topic", "string"}, {"Msg", "vec4"}},
       {{"flow", "flow"}, {"Status", "integer"}}},
      {"robotics/follower/spatial_LOS_follower",
       "SpatialLOSFollower",
       {{"flow", "flow"},
        {"position", "vec3", "Current UAV pose [x y z chi] vector"},
        {"waypoints", "array<vec3>",
         "Set of waypoints n-by-3 matrix | n-by-4 matrix | n-by-5 matrix"},
        {"waypointIndex", "integer"},
        {"lineOfSightRadius", "float"}},
       {{"flow", "flow"},
        {"lookaheadDistance", "float"},
        {"currentWaypoint", "vec3"},
        {"status", "boolean", "Status of waypoint navigation 0 | 1"}}},
  };
}

}  // namespace

const std::vector<std::string>& macro_documents() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> out;
    for (const Macro& m : macros()) out.push_back(document(m));
    return out;
  }();
  return docs;
}

}  // namespace vastrel::agent
