#pragma once
// What the camera plug-in serves to the map and object namespaces: camera sensors and their
// next frames. Without the plug-in no entity is a camera.

#include "platform/records/definitions.hpp"
#include "api/modules/backend.hpp"
#include "platform/records/params.hpp"

namespace api::modules {

struct CameraHooks {
  OpResult<ObjectId> (*spawn_camera)(framework::World&, const CameraDefinition&) = nullptr;
  OpResult<Pending<ImageFrame>> (*request_image)(framework::World&, framework::Entity) = nullptr;
};

// The error of a camera spawn in a world without the camera plug-in.
inline constexpr std::string_view kNoCameras = "cameras are not available";

}  // namespace api::modules
