#pragma once
// The loading record a URDF robot's spawn puts on its entity.

#include <string>

namespace drone::urdf {

struct UrdfRobotLoading {
  std::string urdf_path;
  std::string mesh_dir;
};

}  // namespace drone::urdf
