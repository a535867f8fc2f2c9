#pragma once
// A URDF robot description read from its text: the file's link tree checked (one parent per
// link, no joint from a link to itself, one root, no cycle), its numbers checked (finite and in
// range, the axes of moving joints not zero) and its element nesting bounded before the parser's
// model is used. Meshes are not read here.

#include <cstddef>
#include <expected>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <urdf_parser/urdf_parser.h>

namespace urdf_loader {

// Budgets of a description; a file beyond one is refused with an error that names it.
inline constexpr std::size_t kMaxUrdfBytes = 32u << 20;   // the URDF file
// Each mesh file, and each file it names: 64 MiB holds a binary STL of 1.3 million triangles.
inline constexpr std::size_t kMaxMeshBytes = 64u << 20;
inline constexpr std::size_t kMaxMeshTriangles = 1000000;  // per mesh file, after import
inline constexpr std::size_t kMaxLinks = 20000;
// What one description places: triangles summed over its visuals (a file shown twice counts
// twice), and the decoded bytes of its distinct meshes (each file once, whatever its scale).
inline constexpr std::size_t kMaxRobotTriangles = 16000000;
inline constexpr std::size_t kMaxRobotMeshBytes = std::size_t{1} << 30;
// Each joint motor's and limit's constraint is as wide as the robot's joint count, so a physics
// step's work grows with the square of it: 10,000 movable joints take seconds per step.
inline constexpr std::size_t kMaxMovableJoints = 1000;
// Numbers beyond these are refused, naming the field: lengths and positions in metres, masses
// in kilograms, inertias in kilogram square metres, efforts and speeds in SI units.
inline constexpr double kMaxLength = 1e4;
inline constexpr double kMaxMass = 1e6;
inline constexpr double kMaxInertia = 1e6;
inline constexpr double kMaxEffort = 1e9;

struct ParsedDescription {
  pugi::xml_document doc;
  urdf::ModelInterfaceSharedPtr model;
  ParsedDescription() = default;
  ParsedDescription(const ParsedDescription&) = delete;
  ParsedDescription& operator=(const ParsedDescription&) = delete;
  // The parser's links own their children: a long chain would be freed by one nested
  // destructor call per link. Cutting the child lists first frees them one by one.
  ~ParsedDescription();
};

// Errors name the link, joint or field ("joint `j` axis `0 0 0` has zero length, ...").
std::expected<std::unique_ptr<ParsedDescription>, std::string> parse_description(
    const std::string& xml);

}  // namespace urdf_loader
