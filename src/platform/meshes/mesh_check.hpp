#pragma once
// Checks a mesh file's bytes before the mesh importer sees them. The importer trusts what a file
// declares: it recurses on COLLADA's node nesting, expands every instance of a node, triangulates
// a polygon in time quadratic in its corners, takes memory for every declared count and runs its
// post-processing over indices it never compared with the vertices. So each format's counts are
// taken from the bytes that exist, every index is compared with what it indexes, nesting is
// measured without recursing, and the whole is held to a budget, the decoded size included.
//
// Only the formats checked here are read: STL (binary and ASCII), OBJ (with its MTL material
// libraries), PLY (ASCII and binary) and COLLADA (.dae).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace meshes {

enum class MeshFormat { Stl, Obj, Ply, Collada };

// What one mesh file may cost. Counts are per file, after instancing and triangulation.
struct MeshBudget {
  std::size_t file_bytes = 64u << 20;
  std::size_t triangles = 1000000;
  std::size_t vertices = 3000000;  // and each other per-vertex list (normals, texture points)
  // A polygon is triangulated in time quadratic in its corners.
  std::size_t polygon_corners = 1024;
  std::size_t triangulation_work = std::size_t{1} << 26;  // sum of squared corners
  // The importer spends about 30 KiB on each material.
  std::size_t materials = 1024;
  // Meshes the importer makes (objects, groups, material switches, primitives).
  std::size_t parts = 1024;
  std::size_t nodes = 100000;  // scene nodes after instancing
  std::size_t depth = 256;     // nesting of nodes and of XML elements
  std::size_t decoded_bytes = std::size_t{768} << 20;
};

// What a file declares, as checked.
struct MeshCensus {
  MeshFormat format = MeshFormat::Stl;
  std::size_t vertices = 0;   // vertex records
  std::size_t triangles = 0;  // after triangulation, every placement counted
  std::size_t materials = 0;
  std::size_t parts = 0;
  std::size_t nodes = 0;
  std::size_t decoded_bytes = 0;  // estimate of the importer's and our copies together
};

// The format a file name's extension names (any letter case), or why it is not read.
std::expected<MeshFormat, std::string> mesh_format(std::string_view file_name);

// Checks a whole file. Errors say what is wrong and name the budget; the caller adds the file.
std::expected<MeshCensus, std::string> check_mesh(MeshFormat format, std::string_view bytes,
                                                  const MeshBudget& budget = {});

// Checks an OBJ's material library; `materials_before` counts those of earlier libraries of the
// same mesh. Returns the materials it defines.
std::expected<std::size_t, std::string> check_material_library(std::string_view bytes,
                                                               std::size_t materials_before,
                                                               const MeshBudget& budget = {});

}  // namespace meshes
