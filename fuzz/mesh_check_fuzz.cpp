// The mesh file checker: any bytes, read as each of the formats (the first byte chooses it), are
// refused with an error or accepted with counts inside the budget; a small budget makes the
// budget checks reachable from small inputs.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/meshes/mesh_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto format = static_cast<meshes::MeshFormat>(data[0] % 4);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  meshes::MeshBudget budget;
  if (data[0] & 4) {
    budget.triangles = 64;
    budget.vertices = 192;
    budget.polygon_corners = 8;
    budget.triangulation_work = 256;
    budget.materials = 4;
    budget.parts = 4;
    budget.nodes = 32;
    budget.depth = 8;
    budget.decoded_bytes = 1 << 20;
  }
  const auto census = meshes::check_mesh(format, bytes, budget);
  if (census && (census->triangles > budget.triangles || census->vertices > budget.vertices ||
                 census->materials > budget.materials || census->parts > budget.parts ||
                 census->nodes > budget.nodes || census->decoded_bytes > budget.decoded_bytes))
    std::abort();
  (void)meshes::check_material_library(bytes, 0, budget);
  return 0;
}
