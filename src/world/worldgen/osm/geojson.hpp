#pragma once
// A GeoJSON reader (RFC 7946) over the JSON reader: bare geometries, features and feature
// collections. Files are outside input: sizes and nesting are bounded.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "world/worldgen/osm/projection.hpp"

namespace worldgen::osm::geojson {

inline constexpr std::uintmax_t kMaxFileBytes = 512ull << 20;
inline constexpr int kMaxCollectionDepth = 32;
// A feature with more positions is kept without its geometry (its outline would take minutes
// to mesh); `skipped` says why.
inline constexpr std::size_t kMaxFeaturePositions = 100000;

enum class Kind {
  Point,
  MultiPoint,
  LineString,
  MultiLineString,
  Polygon,
  MultiPolygon,
  GeometryCollection
};

using Line = std::vector<Position>;

struct Geometry {
  Kind kind = Kind::Point;
  // Point and MultiPoint: one line of points; LineString: one line; MultiLineString: the lines;
  // Polygon: its rings; MultiPolygon: all rings of all polygons (`polygon_sizes` splits them).
  std::vector<Line> lines;
  std::vector<std::size_t> polygon_sizes;
  std::vector<Geometry> members;  // GeometryCollection

  // Visits every position, members included.
  template <class F>
  void each_position(F&& f) const {
    for (const auto& l : lines)
      for (const auto& p : l) f(p);
    for (const auto& m : members) m.each_position(f);
  }
};

struct Feature {
  std::optional<Geometry> geometry;
  std::optional<nlohmann::json> properties;  // an object when present
  std::string label;                         // "id" when given, else the feature's number
  std::string skipped;                       // why the geometry was left out; empty if it was not
};

struct Document {
  std::optional<Geometry> geometry;  // a bare geometry
  std::vector<Feature> features;     // one for a single feature
  bool is_geometry() const { return geometry.has_value(); }
};

std::expected<Document, std::string> parse(std::string_view text);

// Reads a whole file as UTF-8 text, refusing files above kMaxFileBytes.
std::expected<std::string, std::string> read_file(const std::string& path);

}  // namespace worldgen::osm::geojson
