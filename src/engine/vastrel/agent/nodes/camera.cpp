#include "engine/vastrel/agent/nodes/camera.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "platform/records/definitions.hpp"
#include "framework/fatal.hpp"
#include "vehicles/camera/image_encoding.hpp"

namespace vastrel::agent::nodes {

namespace ve = vastrel_engine;
using types::CameraImageFormat;
using ve::EngineError;
using ve::EngineResult;

std::expected<CameraNodeSettings, std::string> check_camera_inputs(ve::DataRef hz,
                                                                   ve::DataRef width,
                                                                   ve::DataRef height,
                                                                   ve::DataRef format) {
  CameraNodeSettings out;
  if (!hz.has_value()) return std::unexpected("`Hz` is missing");
  const auto rate = hz.get_float();
  if (!rate) return std::unexpected("`Hz` is not a float");
  if (!(*rate > 0)) return std::unexpected("`Hz` must be positive");
  const double period = std::ceil(1e6 / *rate);
  out.period_us = period >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(period);
  std::int64_t side[2];
  const ve::DataRef* refs[2] = {&width, &height};
  const char* names[2] = {"Width", "Height"};
  for (int i = 0; i < 2; ++i) {
    if (!refs[i]->has_value()) return std::unexpected(fmt::format("`{}` is missing", names[i]));
    const auto v = refs[i]->get_integer();
    if (!v) return std::unexpected(fmt::format("`{}` is not an integer", names[i]));
    if (*v < 1 || *v % 256 != 0)
      return std::unexpected(fmt::format("`{}` must be positive and multiple of 256", names[i]));
    side[i] = *v;
  }
  if (side[0] > 10240 || side[1] > 10240) return std::unexpected("image size is too big");
  if (!format.has_value()) return std::unexpected("`Format` is missing");
  auto text = format.get_string();
  if (!text) return std::unexpected("`Format` is not a string");
  std::ranges::transform(*text, text->begin(), [](unsigned char c) { return std::tolower(c); });
  if (text->empty() || *text == "tiff")
    out.format = CameraImageFormat::Tiff;
  else if (*text == "png")
    out.format = CameraImageFormat::Png;
  else if (*text == "jpeg")
    out.format = CameraImageFormat::Jpeg;
  else if (*text == "webp")
    out.format = CameraImageFormat::Webp;
  else if (*text == "bmp")
    out.format = CameraImageFormat::Bmp;
  else
    return std::unexpected("Unknown image format, use 'tiff', 'bmp', 'jpeg', 'webp' or 'png'");
  return out;
}

std::expected<types::CameraImage, std::string> encode_camera_frame(const render::Image& image,
                                                                   CameraImageFormat format) {
  static constexpr records::ImageFormat kEncoders[] = {records::ImageFormat::Png, records::ImageFormat::Jpeg,
                                                   records::ImageFormat::WebP, records::ImageFormat::Tiff,
                                                   records::ImageFormat::Bmp};
  if (image.format != render::PixelFormat::Rgba8)
    return std::unexpected("camera frame is not an 8-bit RGBA image");
  auto bytes = camera::encode_frame(image, kEncoders[static_cast<int>(format)]);
  if (!bytes) return std::unexpected(bytes.error());
  return types::CameraImage{std::string(bytes->begin(), bytes->end()), format};
}

namespace {

// Every agent camera renders at one size; the two size inputs are only checked.
constexpr const char* kFixedSizeNote =
    "\n\nNote: frames are always 768 x 576 pixels; this value is only checked.";

EngineResult<void> describe_camera(ve::NodeTypeDescription& node) {
  const auto type = [&](const char* name) {
    const auto id = node.type_id(name);
    if (!id) ve::fatal(fmt::format("data type `{}` missing from the registry", name));
    return *id;
  };
  node.set_label("Camera");
  node.set_description("Captures camera frame from the simulator.");
  node.add_input(type("float"), "Hz",
                 "Timer frequency (in Hz).\n\nIt is usually in range (0..64] (cannot be zero, and "
                 "values higher than simulator frequency are ignored).");
  node.add_input(type("integer"), "Width",
                 "Frame width (in pixels). Must be positive and multiple of 256.\n\nE.g. values "
                 "256, 512, 768, 1024, 1280, etc. are valid." +
                     std::string(kFixedSizeNote));
  node.add_input(type("integer"), "Height",
                 "Frame height (in pixels). Must be positive and multiple of 256.\n\nE.g. values "
                 "256, 512, 768, 1024, 1280, etc. are valid." +
                     std::string(kFixedSizeNote));
  node.add_input(
      type("string"), "Format",
      "Output image format: can be 'tiff' (default), 'bmp', 'jpeg', 'webp' and 'png'.\n\nTIFF and "
      "BMP are recommended for further processing (those are very fast to encode and "
      "decode).\nJPEG and WEBP are recommended as final format.\nCurrent implementation of PNG is "
      "very slow (3x worse than jpeg/webp), so use with caution.");
  node.add_output(type("flow"), "flow", "");
  node.add_output(type("image"), "Frame", "Captured camera frame.");
  return {};
}

EngineResult<ve::TaskBody> build_camera(ve::BuildContextView& context, ve::EventEmitter emitter) {
  auto settings = check_camera_inputs(context.input_constant(0), context.input_constant(1),
                                      context.input_constant(2), context.input_constant(3));
  if (!settings) return std::unexpected(EngineError::from_message(settings.error()));
  auto [sender, receiver] = CameraFrameChannel::make();
  auto next_due = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    const auto resources = context.resource_set();
    if (!resources.contains<CameraRegistrationList>()) resources.insert(CameraRegistrationList{});
    auto list = resources.write<CameraRegistrationList>();
    if (!list || !*list) ve::fatal("cannot lock the camera registrations");
    (**list)->entries.push_back({next_due, std::move(sender)});
  }
  auto seed = [&] {
    const auto registry = context.registry();
    const auto image = registry.type_id("image");
    if (!image) ve::fatal("data type `image` missing from the registry");
    auto s = registry.data_seed(*image);
    if (!s) ve::fatal("data type `image` has no data seed");
    return std::make_shared<ve::OpaqueDataSeed>(std::move(*s));
  }();
  auto rx = std::make_shared<CameraFrameChannel::Receiver>(std::move(receiver));
  return ve::TaskBody([emitter = std::move(emitter), rx, next_due, seed,
                       settings = *settings](const ve::TaskWaker& waker) -> ve::TaskPoll {
    for (;;) {
      bool closed = false;
      auto frame = rx->poll(waker, closed);
      if (closed) return std::unexpected(EngineError::from_message("channel closed"));
      if (!frame) return std::nullopt;
      const std::uint64_t due =
          frame->time_us > std::numeric_limits<std::uint64_t>::max() - settings.period_us
              ? std::numeric_limits<std::uint64_t>::max()
              : frame->time_us + settings.period_us;
      next_due->store(due);
      auto picture = encode_camera_frame(frame->image, settings.format);
      if (!picture) return std::unexpected(EngineError::from_message(picture.error()));
      if (auto sent = emitter.send({ve::Data::from_opaque(std::move(*picture), *seed)}); !sent)
        return std::unexpected(std::move(sent.error()));
    }
  });
}

}  // namespace

EngineResult<void> register_camera_node(const ve::Registry& registry) {
  return registry.register_node(
      {"robotics/sensors/camera", describe_camera, ve::EmitterBuilder(build_camera)});
}

std::vector<CameraRegistration> take_camera_registrations(const ve::ResourceSet& resources) {
  std::vector<CameraRegistration> out;
  {
    auto list = resources.write<CameraRegistrationList>();
    if (!list || !*list) return out;
    out = std::move((**list)->entries);
  }
  resources.remove<CameraRegistrationList>();
  return out;
}

}  // namespace vastrel::agent::nodes
