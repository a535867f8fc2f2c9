#pragma once
// Nesting of outside text, bounded before a library that recurses on it sees the text (the XML
// reader behind URDF, the JSON readers behind glTF and GeoJSON). Each check is one pass over the
// text with an explicit stack: linear in the text, whatever its depth. The checks only count;
// the library still reads, and refuses, malformed text itself.

#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace render {

// Deepest JSON nesting outside files may have (the system's own JSON reader takes 127 levels).
inline constexpr std::size_t kMaxJsonNesting = 128;
// Deepest XML element nesting outside files may have.
inline constexpr std::size_t kMaxXmlNesting = 256;

struct JsonLimits {
  std::size_t max_depth = kMaxJsonNesting;
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
};

// Called for each value that starts inside an array, with the member names from the root down
// to that array (array levels add no name): `{"meshes":[{"primitives":[v]}]}` calls it for the
// mesh with {"meshes"} and for `v` with {"meshes", "primitives"}. Names are as written (escapes
// left in). An error stops the walk and is returned.
using JsonArrayElement =
    std::function<std::expected<void, std::string>(std::span<const std::string_view> names)>;

// Errors: "JSON nests deeper than N levels at line L", "JSON holds more than N values at line L",
// or what `element` returned.
std::expected<void, std::string> check_json_nesting(std::string_view text,
                                                    const JsonLimits& limits = {},
                                                    const JsonArrayElement& element = {});

// Error: "XML elements nest deeper than N levels at line L".
std::expected<void, std::string> check_xml_nesting(std::string_view text,
                                                   std::size_t max_depth = kMaxXmlNesting);

}  // namespace render
