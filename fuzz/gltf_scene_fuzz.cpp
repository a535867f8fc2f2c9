// The glTF scene reader: any bytes, as a .glb or a .gltf file in an asset folder of its own, load
// into a scene or are refused with an error, within the reader's budgets.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/render/gltf.hpp"

namespace {
const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("vsr-gltf-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool binary = size >= 4 && std::string(reinterpret_cast<const char*>(data), 4) == "glTF";
  const std::string name = binary ? "scene.glb" : "scene.gltf";
  std::ofstream(folder() / name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  render::ImageBudget images;
  auto scene = render::load_gltf(folder(), name, &images);
  if (scene)
    for (const auto& node : scene->nodes)
      for (auto c : node.children)
        if (c >= scene->nodes.size()) __builtin_trap();
  return 0;
}
