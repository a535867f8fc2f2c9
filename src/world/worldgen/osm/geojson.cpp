#include "world/worldgen/osm/geojson.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "platform/render/asset_path.hpp"
#include "platform/render/nesting.hpp"

namespace worldgen::osm::geojson {

using nlohmann::json;

namespace {

using Err = std::unexpected<std::string>;

std::expected<Position, std::string> position(const json& v) {
  if (!v.is_array() || v.size() < 2 || !v[0].is_number() || !v[1].is_number())
    return Err("a position needs at least two numbers");
  return Position{v[0].get<double>(), v[1].get<double>()};
}

std::expected<Line, std::string> line(const json& v) {
  if (!v.is_array()) return Err("expected an array of positions");
  Line out;
  out.reserve(v.size());
  for (const auto& p : v) {
    auto pos = position(p);
    if (!pos) return Err(pos.error());
    out.push_back(*pos);
  }
  return out;
}

std::expected<std::vector<Line>, std::string> lines(const json& v) {
  if (!v.is_array()) return Err("expected an array of lines");
  std::vector<Line> out;
  for (const auto& l : v) {
    auto r = line(l);
    if (!r) return Err(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::expected<Geometry, std::string> geometry(const json& v, int depth) {
  if (!v.is_object()) return Err("a geometry must be an object");
  const auto t = v.find("type");
  if (t == v.end() || !t->is_string()) return Err("a geometry needs a type");
  const std::string type = t->get<std::string>();
  Geometry g;
  if (type == "GeometryCollection") {
    if (depth >= kMaxCollectionDepth)
      return Err(fmt::format("geometry collections nested deeper than {}", kMaxCollectionDepth));
    g.kind = Kind::GeometryCollection;
    const auto m = v.find("geometries");
    if (m == v.end() || !m->is_array()) return Err("a geometry collection needs geometries");
    for (const auto& member : *m) {
      auto r = geometry(member, depth + 1);
      if (!r) return Err(r.error());
      g.members.push_back(std::move(*r));
    }
    return g;
  }
  const auto c = v.find("coordinates");
  if (c == v.end()) return Err(fmt::format("{} needs coordinates", type));
  if (type == "Point") {
    g.kind = Kind::Point;
    auto p = position(*c);
    if (!p) return Err(p.error());
    g.lines = {{*p}};
  } else if (type == "MultiPoint" || type == "LineString") {
    g.kind = type == "MultiPoint" ? Kind::MultiPoint : Kind::LineString;
    auto l = line(*c);
    if (!l) return Err(l.error());
    g.lines = {std::move(*l)};
  } else if (type == "MultiLineString" || type == "Polygon") {
    g.kind = type == "Polygon" ? Kind::Polygon : Kind::MultiLineString;
    auto l = lines(*c);
    if (!l) return Err(l.error());
    g.lines = std::move(*l);
  } else if (type == "MultiPolygon") {
    g.kind = Kind::MultiPolygon;
    if (!c->is_array()) return Err("expected an array of polygons");
    for (const auto& poly : *c) {
      auto l = lines(poly);
      if (!l) return Err(l.error());
      g.polygon_sizes.push_back(l->size());
      for (auto& ring : *l) g.lines.push_back(std::move(ring));
    }
  } else {
    return Err(fmt::format("unknown geometry type {}", type));
  }
  return g;
}

std::expected<Feature, std::string> feature(const json& v, std::size_t index) {
  if (!v.is_object()) return Err("a feature must be an object");
  Feature f;
  // A missing geometry is read as a null one: the feature is kept, and not built.
  const auto g = v.find("geometry");
  if (g != v.end() && !g->is_null()) {
    auto r = geometry(*g, 0);
    if (!r) return Err(r.error());
    std::size_t positions = 0;
    r->each_position([&](const Position&) { ++positions; });
    if (positions > kMaxFeaturePositions)
      f.skipped = fmt::format("{} positions, above the budget of {} positions per feature",
                              positions, kMaxFeaturePositions);
    else
      f.geometry = std::move(*r);
  }
  const auto p = v.find("properties");
  if (p != v.end() && !p->is_null()) {
    if (!p->is_object()) return Err("feature properties must be an object or null");
    f.properties = *p;
  }
  const auto id = v.find("id");
  if (id != v.end() && id->is_string())
    f.label = id->get<std::string>();
  else if (id != v.end() && id->is_number())
    f.label = id->dump();
  else
    f.label = fmt::format("#{}", index);
  return f;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values beyond the code space.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::expected<Document, std::string> parse(std::string_view text) {
  // The tree's copies and conversions recurse on nesting: bound it before the reader builds one.
  if (auto nesting = render::check_json_nesting(text); !nesting) return Err(nesting.error());
  json v;
  try {
    v = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return Err(std::string(e.what()));
  }
  if (!v.is_object()) return Err("a GeoJSON document must be an object");
  const auto t = v.find("type");
  if (t == v.end() || !t->is_string()) return Err("a GeoJSON document needs a type");
  const std::string type = t->get<std::string>();
  Document doc;
  if (type == "FeatureCollection") {
    const auto fs = v.find("features");
    if (fs == v.end() || !fs->is_array()) return Err("a feature collection needs features");
    for (std::size_t i = 0; i < fs->size(); ++i) {
      auto f = feature((*fs)[i], i);
      if (!f) return Err(f.error());
      doc.features.push_back(std::move(*f));
    }
  } else if (type == "Feature") {
    auto f = feature(v, 0);
    if (!f) return Err(f.error());
    doc.features.push_back(std::move(*f));
  } else {
    auto g = geometry(v, 0);
    if (!g) return Err(g.error());
    doc.geometry = std::move(*g);
  }
  return doc;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > kMaxFileBytes)
    return Err(
        fmt::format("file of {} bytes is larger than the limit of {} bytes", size, kMaxFileBytes));
  // A pipe or a device would block or never end: only regular files are read.
  auto read = render::read_input_file(path, kMaxFileBytes, "GeoJSON file");
  if (!read) return Err(read.error());
  std::string text = std::move(*read);
  if (!valid_utf8(text)) return Err("the file is not UTF-8 text");
  return text;
}

}  // namespace worldgen::osm::geojson
