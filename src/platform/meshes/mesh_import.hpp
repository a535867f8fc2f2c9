#pragma once
// Mesh files (STL, OBJ, PLY, COLLADA) read through the mesh importer, below the asset folder.
// The file is read once and checked (mesh_check) before the importer sees it, the importer is
// served those same bytes, and every file it opens besides (an OBJ's material libraries) goes
// through the asset folder's confinement and the same budgets. Its result is checked again
// (indices against vertices, node depth) before any post-processing step runs over it.
// Errors name the file relative to the asset folder and, where one is passed, the budget.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/math.hpp"
#include "platform/meshes/mesh_check.hpp"
#include "platform/render/mesh.hpp"

namespace meshes {

struct ImportedMesh {
  render::MeshData mesh;  // every mesh of the file in its node's frame, scaled
  // The vertices of its convex hull (scaled), four that span a volume first.
  std::vector<framework::Vec3> hull;
};

// Reads `file` (a path already resolved below `asset_root`). A mesh whose points do not span
// a volume is refused ("convex hull is flat or empty").
std::expected<ImportedMesh, std::string> read_mesh_file(const std::filesystem::path& asset_root,
                                                        const std::filesystem::path& file,
                                                        framework::Vec3 scale,
                                                        const MeshBudget& budget = {});

// `file` as errors name it: relative to the asset folder when it lies inside it.
std::string asset_name(const std::filesystem::path& asset_root, const std::filesystem::path& file);

}  // namespace meshes
