#pragma once
// The camera node: an event emitter that registers a camera with its agent and turns every
// frame the simulator captures for it into an encoded image event.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/vastrel/common/camera_frames.hpp"
#include "engine/vastrel/common/types.hpp"
#include "platform/render/image.hpp"
#include "vastrel_engine/engine.hpp"

namespace vastrel::agent::nodes {

// A resource of the agent's resource set: the camera nodes' registrations, in build order.
struct CameraRegistrationList {
  std::vector<CameraRegistration> entries;
};

// The checked inputs of one camera node.
struct CameraNodeSettings {
  std::uint64_t period_us = 0;
  types::CameraImageFormat format = types::CameraImageFormat::Tiff;
};
// Checks "Hz", "Width", "Height" and "Format" as the node's build does (absent values as null).
std::expected<CameraNodeSettings, std::string> check_camera_inputs(vastrel_engine::DataRef hz,
                                                                   vastrel_engine::DataRef width,
                                                                   vastrel_engine::DataRef height,
                                                                   vastrel_engine::DataRef format);

// Encodes a frame as the node delivers it (JPEG without the alpha channel).
std::expected<types::CameraImage, std::string> encode_camera_frame(const render::Image& image,
                                                                   types::CameraImageFormat format);

// "robotics/sensors/camera"; the "image" type must be registered already.
vastrel_engine::EngineResult<void> register_camera_node(const vastrel_engine::Registry& registry);

// Moves the registrations out of the agent's resource set and removes the resource.
std::vector<CameraRegistration> take_camera_registrations(
    const vastrel_engine::ResourceSet& resources);

}  // namespace vastrel::agent::nodes
