#include "platform/meshes/mesh_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <vector>

namespace meshes {

namespace {

using Error = std::unexpected<std::string>;
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

std::size_t add(std::size_t a, std::size_t b) { return a > kMax - b ? kMax : a + b; }
std::size_t mul(std::size_t a, std::size_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// What the importer and our copy of the result hold per item, measured on the importer's
// structures: a vertex (position and normal, twice, with the collision points), a triangle
// (face record and indices, twice), a material, a node (its name is a fixed 1 KiB), a mesh.
constexpr std::size_t kVertexBytes = 72;
constexpr std::size_t kTriangleBytes = 48;
constexpr std::size_t kMaterialBytes = 34 << 10;
constexpr std::size_t kNodeBytes = 1200;
constexpr std::size_t kPartBytes = 1400;

Error over(std::size_t n, std::size_t budget, std::string_view unit) {
  return Error(fmt::format("{} {}, above the budget of {} {}", n, unit, budget, unit));
}

// The budgets every format shares, once its counts are known.
std::expected<MeshCensus, std::string> finish(MeshCensus c, std::size_t extra_bytes,
                                              const MeshBudget& b) {
  if (c.vertices > b.vertices) return over(c.vertices, b.vertices, "vertices");
  if (c.triangles > b.triangles) return over(c.triangles, b.triangles, "triangles");
  if (c.materials > b.materials) return over(c.materials, b.materials, "materials");
  if (c.parts > b.parts) return over(c.parts, b.parts, "meshes");
  if (c.nodes > b.nodes) return over(c.nodes, b.nodes, "nodes");
  std::size_t bytes = mul(c.vertices, kVertexBytes);
  bytes = add(bytes, mul(c.triangles, kTriangleBytes));
  bytes = add(bytes, mul(c.materials, kMaterialBytes));
  bytes = add(bytes, mul(c.nodes, kNodeBytes));
  bytes = add(bytes, mul(c.parts, kPartBytes));
  c.decoded_bytes = add(bytes, extra_bytes);
  if (c.decoded_bytes > b.decoded_bytes)
    return Error(fmt::format("decodes to about {} MiB, above the budget of {} MiB",
                             (c.decoded_bytes + (1 << 20) - 1) >> 20, b.decoded_bytes >> 20));
  return c;
}

// One polygon of `corners`: its triangles and its share of the triangulation work.
std::expected<void, std::string> polygon(std::size_t corners, std::size_t& triangles,
                                         std::size_t& work, const MeshBudget& b) {
  if (corners > b.polygon_corners)
    return Error(fmt::format("a polygon of {} corners, above the budget of {} corners", corners,
                             b.polygon_corners));
  if (corners >= 3) triangles = add(triangles, corners - 2);
  if (corners > 3) {
    work = add(work, corners * corners);
    if (work > b.triangulation_work)
      return Error(fmt::format(
          "polygons whose triangulation takes more than {} steps (the sum of their squared "
          "corner counts)",
          b.triangulation_work));
  }
  return {};
}

bool space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\f' || ch == '\v'; }
bool white(char ch) { return space(ch) || ch == '\n'; }

// Whitespace-separated words of a text.
struct Words {
  std::string_view text;
  std::size_t pos = 0;
  std::string_view next() {
    while (pos < text.size() && white(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !white(text[pos])) ++pos;
    return text.substr(start, pos - start);
  }
  bool done() {
    while (pos < text.size() && white(text[pos])) ++pos;
    return pos >= text.size();
  }
};

std::optional<long long> integer(std::string_view w) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

std::string shown(std::string_view w) {
  return std::string(w.substr(0, 32)) + (w.size() > 32 ? "..." : "");
}

// ---------------------------------------------------------------------------------------- STL

std::expected<MeshCensus, std::string> check_stl(std::string_view bytes, const MeshBudget& b) {
  MeshCensus c{MeshFormat::Stl};
  c.parts = 1;
  // The importer takes a file as binary when its size is exactly what its count declares.
  if (bytes.size() >= 84) {
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.data() + 80, 4);  // little-endian, as the file
    if (std::size_t{n} * 50 + 84 == bytes.size()) {
      if (n == 0) return Error(std::string("binary STL has no triangles"));
      c.triangles = n;
      c.vertices = mul(n, 3);
      return finish(c, 0, b);
    }
    // The importer computes that size in 32 bits: a count whose size wraps round to the
    // file's would be read as binary with billions of triangles.
    if (std::uint32_t(n * 50u + 84u) == bytes.size())
      return Error(fmt::format("binary STL declares {} triangles, more than its {} bytes hold", n,
                               bytes.size()));
  }
  std::size_t start = 0;
  while (start < bytes.size() && white(bytes[start])) ++start;
  if (bytes.substr(start, 5) != "solid")
    return Error(std::string(
        "neither a binary STL (its size does not match its triangle count) nor an ASCII STL "
        "(it does not begin with `solid`)"));
  if (bytes.size() >= 500 &&
      std::any_of(bytes.begin(), bytes.begin() + 500, [](char ch) { return (ch & 0x80) != 0; }))
    return Error(std::string("ASCII STL holds bytes that are not text"));
  Words w{bytes};
  c.parts = 0;
  std::size_t in_facet = 0;  // vertices of the open facet, plus one; 0 outside a facet
  for (std::string_view word = w.next(); !word.empty(); word = w.next()) {
    if (word == "solid" || word == "endsolid") {
      if (word == "solid") c.parts = add(c.parts, 1);
      while (w.pos < bytes.size() && bytes[w.pos] != '\n') ++w.pos;  // the solid's name
    } else if (word == "facet") {
      if (in_facet) return Error(std::string("ASCII STL facet opens inside a facet"));
      in_facet = 1;
      c.triangles = add(c.triangles, 1);
    } else if (word == "vertex") {
      if (!in_facet) return Error(std::string("ASCII STL vertex outside a facet"));
      if (++in_facet > 4) return Error(std::string("ASCII STL facet of more than 3 vertices"));
      c.vertices = add(c.vertices, 1);
    } else if (word == "endfacet") {
      if (in_facet != 4)
        return Error(fmt::format("ASCII STL facet of {} vertices", in_facet ? in_facet - 1 : 0));
      in_facet = 0;
    }
    if (c.triangles > b.triangles) return over(c.triangles, b.triangles, "triangles");
  }
  if (in_facet) return Error(std::string("ASCII STL ends inside a facet"));
  if (c.triangles == 0) return Error(std::string("ASCII STL has no facets"));
  return finish(c, 0, b);
}

// ---------------------------------------------------------------------------------------- OBJ

// The statements of an OBJ or MTL text: a line, with `\` at its end joining the next one.
struct Statements {
  std::string_view text;
  std::size_t pos = 0;
  std::size_t line = 0;
  std::string joined;
  std::optional<std::string_view> next() {
    while (pos < text.size()) {
      ++line;
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view s = text.substr(pos, end - pos);
      pos = end + 1;
      std::size_t last = s.size();
      while (last > 0 && space(s[last - 1])) --last;
      if (last > 0 && s[last - 1] == '\\') {
        joined.assign(s.substr(0, last - 1));
        while (pos < text.size()) {
          ++line;
          end = text.find('\n', pos);
          if (end == std::string_view::npos) end = text.size();
          std::string_view more = text.substr(pos, end - pos);
          pos = end + 1;
          last = more.size();
          while (last > 0 && space(more[last - 1])) --last;
          const bool again = last > 0 && more[last - 1] == '\\';
          joined.push_back(' ');
          joined.append(more.substr(0, again ? last - 1 : last));
          if (!again) break;
        }
        s = joined;
      }
      std::size_t first = 0;
      while (first < s.size() && space(s[first])) ++first;
      s = s.substr(first);
      if (s.empty() || s.front() == '#') continue;
      return s;
    }
    return std::nullopt;
  }
};

std::expected<MeshCensus, std::string> check_obj(std::string_view bytes, const MeshBudget& b) {
  MeshCensus c{MeshFormat::Obj};
  // Vertex lists by kind (positions, texture points, normals): their lengths so far and the
  // highest absolute index a statement names.
  std::array<std::size_t, 3> count{}, highest{}, highest_line{};
  std::size_t faces = 0, work = 0;
  Statements lines{bytes, 0, 0, {}};
  auto fail = [&](const std::string& why) {
    return Error(fmt::format("line {}: {}", lines.line, why));
  };
  while (auto s = lines.next()) {
    Words w{*s};
    const std::string_view key = w.next();
    if (key == "v" || key == "vt" || key == "vn") {
      const std::size_t kind = key == "v" ? 0 : key == "vt" ? 1 : 2;
      if (++count[kind] > b.vertices) return over(count[kind], b.vertices, "vertices");
    } else if (key == "f" || key == "l" || key == "p") {
      std::size_t corners = 0;
      for (std::string_view corner = w.next(); !corner.empty(); corner = w.next()) {
        ++corners;
        // `v`, `v/t`, `v//n` or `v/t/n`; negative indices count back from the latest.
        std::size_t kind = 0;
        for (std::size_t at = 0; kind < 3; ++kind) {
          const std::size_t slash = std::min(corner.find('/', at), corner.size());
          const std::string_view part = corner.substr(at, slash - at);
          if (!part.empty()) {
            const auto i = integer(part);
            if (!i || *i == 0)
              return fail(fmt::format("corner `{}` is not an index", shown(corner)));
            if (*i < 0) {
              if (static_cast<unsigned long long>(-(*i + 1)) >= count[kind])
                return fail(
                    fmt::format("corner `{}` names an element before the first", shown(corner)));
            } else if (static_cast<std::size_t>(*i) > highest[kind]) {
              highest[kind] = static_cast<std::size_t>(*i);
              highest_line[kind] = lines.line;
            }
          }
          if (slash >= corner.size()) break;
          at = slash + 1;
        }
        if (kind >= 3) return fail(fmt::format("corner `{}` has too many parts", shown(corner)));
      }
      if (key == "f") {
        if (corners < 3) return fail(fmt::format("a face of {} corners", corners));
        if (auto ok = polygon(corners, c.triangles, work, b); !ok) return fail(ok.error());
        ++faces;
      }
      // The reader gives every corner a vertex of its own.
      c.vertices = add(c.vertices, corners);
      if (c.triangles > b.triangles) return over(c.triangles, b.triangles, "triangles");
      if (c.vertices > b.vertices) return over(c.vertices, b.vertices, "vertices");
    } else if (key == "usemtl" || key == "o" || key == "g") {
      if (++c.parts > b.parts)
        return over(c.parts, b.parts, "meshes (objects, groups and material changes)");
    }
  }
  constexpr std::array<const char*, 3> kNames{"vertex", "texture point", "normal"};
  for (std::size_t kind = 0; kind < 3; ++kind)
    if (highest[kind] > count[kind])
      return Error(fmt::format("line {}: a corner names {} {} of {}", highest_line[kind],
                               kNames[kind], highest[kind], count[kind]));
  c.parts = std::max<std::size_t>(c.parts, 1);
  // The reader's own lists: every vertex record and every face with its index lists.
  const std::size_t extra = add(mul(add(add(count[0], count[1]), count[2]), 24), mul(faces, 160));
  return finish(c, extra, b);
}

// ---------------------------------------------------------------------------------------- PLY

struct PlyProperty {
  bool list = false;
  int count_type = 0;  // bytes; negative for signed
  int type = 0;        // bytes; negative for signed, 0 for floating point of `float_bytes`
  int float_bytes = 0;
  std::string name;
};
struct PlyElement {
  std::string name;
  std::size_t count = 0;
  std::vector<PlyProperty> properties;
};

// Bytes of a PLY scalar type, negative when signed; 0 for an unknown name. Floating-point
// types set `float_bytes`.
int ply_type(std::string_view t, int& float_bytes) {
  float_bytes = 0;
  if (t == "char" || t == "int8") return -1;
  if (t == "uchar" || t == "uint8") return 1;
  if (t == "short" || t == "int16") return -2;
  if (t == "ushort" || t == "uint16") return 2;
  if (t == "int" || t == "int32") return -4;
  if (t == "uint" || t == "uint32") return 4;
  if (t == "float" || t == "float32") return float_bytes = 4;
  if (t == "double" || t == "float64") return float_bytes = 8;
  return 0;
}

std::expected<MeshCensus, std::string> check_ply(std::string_view bytes, const MeshBudget& b) {
  MeshCensus c{MeshFormat::Ply};
  c.parts = 1;
  std::size_t pos = 0;
  auto line = [&]() -> std::optional<std::string_view> {
    if (pos >= bytes.size()) return std::nullopt;
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view l = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  if (auto first = line(); !first || *first != "ply")
    return Error(std::string("PLY does not begin with `ply`"));
  enum class Encoding { None, Ascii, Little, Big } encoding = Encoding::None;
  std::vector<PlyElement> elements;
  bool ended = false;
  while (auto l = line()) {
    Words w{*l};
    const std::string_view key = w.next();
    if (key == "end_header") {
      ended = true;
      break;
    }
    if (key == "format") {
      const std::string_view f = w.next();
      encoding = f == "ascii"                  ? Encoding::Ascii
                 : f == "binary_little_endian" ? Encoding::Little
                 : f == "binary_big_endian"    ? Encoding::Big
                                               : Encoding::None;
      if (encoding == Encoding::None)
        return Error(fmt::format("PLY format `{}` is not known", shown(f)));
    } else if (key == "element") {
      if (elements.size() >= 64) return Error(std::string("PLY of more than 64 elements"));
      PlyElement e;
      e.name = std::string(w.next());
      for (const PlyElement& before : elements)
        if (before.name == e.name)
          return Error(fmt::format("PLY element `{}` is declared twice", shown(e.name)));
      const auto n = integer(w.next());
      if (!n || *n < 0) return Error(fmt::format("PLY element `{}` has no count", shown(e.name)));
      e.count = static_cast<std::size_t>(*n);
      elements.push_back(std::move(e));
    } else if (key == "property") {
      if (elements.empty()) return Error(std::string("PLY property before any element"));
      if (elements.back().properties.size() >= 256)
        return Error(std::string("PLY element of more than 256 properties"));
      PlyProperty p;
      std::string_view t = w.next();
      int fb = 0;
      if (t == "list") {
        p.list = true;
        p.count_type = ply_type(w.next(), fb);
        if (p.count_type == 0 || fb)
          return Error(std::string("PLY list count is not an integer type"));
        t = w.next();
      }
      p.type = ply_type(t, p.float_bytes);
      if (p.type == 0) return Error(fmt::format("PLY type `{}` is not known", shown(t)));
      if (p.float_bytes) p.type = 0;
      p.name = std::string(w.next());
      elements.back().properties.push_back(std::move(p));
    } else if (key != "comment" && key != "obj_info" && !key.empty()) {
      return Error(fmt::format("PLY header line `{}` is not known", shown(*l)));
    }
  }
  if (!ended) return Error(std::string("PLY header has no `end_header`"));
  if (encoding == Encoding::None) return Error(std::string("PLY header has no format"));

  std::size_t vertex_count = 0;
  for (const PlyElement& e : elements) {
    if (e.count > 0 && e.properties.empty())
      return Error(fmt::format("PLY element `{}` has no properties", shown(e.name)));
    if (e.name == "vertex") {
      vertex_count = e.count;
      if (e.count > b.vertices) return over(e.count, b.vertices, "vertices");
    } else if (e.name == "face" || e.name == "tristrips") {
      if (e.count > b.triangles) return over(e.count, b.triangles, "triangles");
    } else if (e.name == "material") {
      c.materials = e.count;
      if (e.count > b.materials) return over(e.count, b.materials, "materials");
    }
  }

  // The data, element by element: every list's length and every vertex index checked.
  const std::string_view data = bytes.substr(std::min(pos, bytes.size()));
  std::size_t at = 0;
  Words words{data};
  std::size_t work = 0, face_corners = 0;
  auto scalar = [&](int type, int float_bytes) -> std::optional<long long> {
    if (encoding == Encoding::Ascii) {
      const std::string_view word = words.next();
      if (word.empty()) return std::nullopt;
      if (type == 0) return 0;  // floating point: not used as a count or an index
      return integer(word);
    }
    const std::size_t n = type == 0 ? static_cast<std::size_t>(float_bytes)
                                    : static_cast<std::size_t>(std::abs(type));
    if (data.size() - at < n) return std::nullopt;
    if (type == 0) {
      at += n;
      return 0;
    }
    std::uint64_t u = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const auto byte =
          static_cast<unsigned char>(data[at + (encoding == Encoding::Little ? k : n - 1 - k)]);
      u |= std::uint64_t{byte} << (8 * k);
    }
    at += n;
    if (type < 0 && n < 8 && (u >> (8 * n - 1)) != 0)
      return static_cast<long long>(u) - (1LL << (8 * n));
    return static_cast<long long>(u);
  };
  for (const PlyElement& e : elements) {
    const bool faces = e.name == "face";
    const bool strips = e.name == "tristrips";
    for (std::size_t i = 0; i < e.count; ++i) {
      if (encoding == Encoding::Ascii && words.done())
        return Error(fmt::format("PLY ends in element `{}` {} of {}", shown(e.name), i, e.count));
      for (const PlyProperty& p : e.properties) {
        const bool indices =
            (faces || strips) && (p.name == "vertex_indices" || p.name == "vertex_index");
        if (!p.list) {
          if (!scalar(p.type, p.float_bytes))
            return Error(
                fmt::format("PLY ends or is not a number in element `{}` {}", shown(e.name), i));
          continue;
        }
        const auto n = scalar(p.count_type, 0);
        if (!n)
          return Error(
              fmt::format("PLY ends or is not a number in element `{}` {}", shown(e.name), i));
        if (*n < 0)
          return Error(fmt::format("PLY list `{}` of element `{}` {} has a negative length",
                                   shown(p.name), shown(e.name), i));
        const auto corners = static_cast<std::size_t>(*n);
        if (indices && faces) {
          if (auto ok = polygon(corners, c.triangles, work, b); !ok)
            return Error("PLY face: " + ok.error());
          face_corners = add(face_corners, corners);
          if (c.triangles > b.triangles) return over(c.triangles, b.triangles, "triangles");
        } else if (indices) {
          if (corners > b.vertices) return over(corners, b.vertices, "strip corners");
          if (corners > 2) c.triangles = add(c.triangles, corners - 2);
          if (c.triangles > b.triangles) return over(c.triangles, b.triangles, "triangles");
        }
        // Binary: a list cannot be longer than the bytes left.
        if (encoding != Encoding::Ascii && corners > data.size() - at)
          return Error(fmt::format("PLY list `{}` of {} entries is longer than the file",
                                   shown(p.name), corners));
        for (std::size_t k = 0; k < corners; ++k) {
          const auto v = scalar(p.type, p.float_bytes);
          if (!v)
            return Error(
                fmt::format("PLY ends or is not a number in element `{}` {}", shown(e.name), i));
          if (indices && p.type == 0)
            return Error(std::string("PLY vertex indices are not integers"));
          if (indices && (*v >= static_cast<long long>(vertex_count) || *v < (strips ? -1 : 0)))
            return Error(fmt::format("PLY {} {} names vertex {} of {}", faces ? "face" : "strip", i,
                                     *v, vertex_count));
        }
      }
    }
  }
  if (c.triangles == 0) return Error(std::string("PLY has no faces"));
  c.vertices = std::max(vertex_count, face_corners);
  return finish(c, mul(vertex_count, 24), b);
}

// ------------------------------------------------------------------------------------ COLLADA

// A COLLADA URL naming an element of the same file.
std::string_view local_id(const char* url) {
  std::string_view u(url);
  return u.starts_with('#') ? u.substr(1) : std::string_view();
}

std::size_t word_count(std::string_view text) {
  std::size_t n = 0;
  Words w{text};
  while (!w.next().empty()) ++n;
  return n;
}

constexpr std::array<std::string_view, 7> kPrimitives{
    "triangles", "polylist", "polygons", "trifans", "tristrips", "lines", "linestrips"};
bool primitive(std::string_view name) {
  return std::find(kPrimitives.begin(), kPrimitives.end(), name) != kPrimitives.end();
}

std::expected<MeshCensus, std::string> check_collada(std::string_view bytes, const MeshBudget& b) {
  MeshCensus c{MeshFormat::Collada};
  // Elements nest four or five deep for each level of nodes; other elements add a few.
  const std::size_t max_xml_depth = b.depth * 4 + 64;
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default);
  if (!parsed)
    return Error(fmt::format("COLLADA is not well-formed XML: {} at byte {}", parsed.description(),
                             parsed.offset));

  struct Node {
    std::vector<std::size_t> children;         // inline nodes
    std::vector<std::string_view> instances;   // instance_node targets
    std::vector<std::string_view> geometries;  // geometry ids it places
  };
  std::vector<Node> nodes;
  std::vector<std::size_t> roots;
  std::map<std::string_view, std::size_t> node_ids;
  std::map<std::string_view, std::size_t> arrays;         // array id -> values in it
  std::map<std::string_view, std::size_t> sources;        // source id -> accessor count
  std::map<std::string_view, std::string_view> vertices;  // vertices id -> position source
  std::map<std::string_view, std::size_t> geometry_triangles;
  struct Primitive {
    pugi::xml_node xml;
    std::string_view geometry;
  };
  std::vector<Primitive> primitives;
  struct Accessor {
    std::string_view source, array;
    std::size_t needed;
  };
  std::vector<Accessor> accessors;

  struct Visit {
    pugi::xml_node xml;
    std::size_t depth;
    std::size_t node;  // enclosing <node>, or kMax
    std::string_view geometry, source;
  };
  std::vector<Visit> stack;
  for (pugi::xml_node top = doc.first_child(); top; top = top.next_sibling())
    if (top.type() == pugi::node_element) stack.push_back({top, 1, kMax, {}, {}});
  std::size_t elements = 0;
  while (!stack.empty()) {
    Visit v = stack.back();
    stack.pop_back();
    if (v.depth > max_xml_depth)
      return Error(fmt::format("COLLADA elements nested more than {} deep", max_xml_depth));
    if (++elements > add(mul(b.triangles, 4), 100000))
      return Error(std::string("COLLADA of too many elements for its triangle budget"));
    const std::string_view name = v.xml.name();
    const std::string_view id = v.xml.attribute("id").value();
    if (name == "node") {
      const std::size_t index = nodes.size();
      nodes.emplace_back();
      if (!id.empty()) node_ids.emplace(id, index);
      if (v.node != kMax)
        nodes[v.node].children.push_back(index);
      else if (std::string_view(v.xml.parent().name()) == "visual_scene")
        roots.push_back(index);
      v.node = index;
    } else if (name == "instance_node" && v.node != kMax) {
      nodes[v.node].instances.push_back(local_id(v.xml.attribute("url").value()));
    } else if (name == "instance_geometry" && v.node != kMax) {
      nodes[v.node].geometries.push_back(local_id(v.xml.attribute("url").value()));
    } else if (name == "geometry") {
      v.geometry = id;
      geometry_triangles.emplace(id, 0);
    } else if (name == "controller") {
      // The importer indexes a skin's joints and weights unchecked; a robot's mesh needs none.
      return Error(std::string("COLLADA skins and morphs (<controller>) are not read"));
    } else if (name == "source") {
      v.source = id;
    } else if (name.ends_with("_array")) {
      const std::size_t words = word_count(v.xml.child_value());
      const auto declared = v.xml.attribute("count").as_ullong(0);
      if (declared > words)
        return Error(fmt::format("COLLADA <{}> `{}` declares {} values and holds {}", name,
                                 shown(id), declared, words));
      if (name == "float_array" && declared > mul(b.vertices, 4))
        return over(declared, mul(b.vertices, 4), "floats in one array");
      arrays[id] = declared;
    } else if (name == "accessor") {
      const std::size_t count = v.xml.attribute("count").as_ullong(0);
      const std::size_t stride = std::max<std::size_t>(v.xml.attribute("stride").as_ullong(1), 1);
      const std::size_t offset = v.xml.attribute("offset").as_ullong(0);
      if (!v.source.empty()) sources[v.source] = count;
      accessors.push_back(
          {v.source, local_id(v.xml.attribute("source").value()), add(mul(count, stride), offset)});
    } else if (name == "vertices") {
      for (pugi::xml_node in : v.xml.children("input"))
        if (std::string_view(in.attribute("semantic").value()) == "POSITION")
          vertices[id] = local_id(in.attribute("source").value());
    } else if (primitive(name)) {
      primitives.push_back({v.xml, v.geometry});
      if (++c.parts > b.parts) return over(c.parts, b.parts, "meshes (primitive lists)");
    } else if (name == "material" &&
               std::string_view(v.xml.parent().name()) == "library_materials") {
      if (++c.materials > b.materials) return over(c.materials, b.materials, "materials");
    }
    // Children in reverse so that they come off the stack in file order.
    std::vector<pugi::xml_node> kids;
    for (pugi::xml_node k = v.xml.first_child(); k; k = k.next_sibling())
      if (k.type() == pugi::node_element) kids.push_back(k);
    for (auto k = kids.rbegin(); k != kids.rend(); ++k)
      stack.push_back({*k, v.depth + 1, v.node, v.geometry, v.source});
  }

  for (const Accessor& a : accessors) {
    const auto it = arrays.find(a.array);
    if (it != arrays.end() && a.needed > it->second)
      return Error(fmt::format("COLLADA accessor of source `{}` reads {} values of an array of {}",
                               shown(a.source), a.needed, it->second));
  }

  // Every primitive list: its declared count against its indices, each index against the
  // source its input reads, and its polygons' corners.
  std::size_t work = 0;
  for (const Primitive& p : primitives) {
    const std::string_view kind = p.xml.name();
    struct Input {
      std::size_t offset;
      std::size_t count;
    };
    std::vector<Input> inputs;
    std::size_t stride = 1;
    for (pugi::xml_node in : p.xml.children("input")) {
      const std::size_t offset = in.attribute("offset").as_ullong(0);
      if (offset >= 64) return Error(std::string("COLLADA input offset above 63"));
      stride = std::max(stride, offset + 1);
      std::string_view src = local_id(in.attribute("source").value());
      if (std::string_view(in.attribute("semantic").value()) == "VERTEX") {
        const auto vit = vertices.find(src);
        if (vit == vertices.end())
          return Error(
              fmt::format("COLLADA <{}> reads vertices `{}` that are not there", kind, shown(src)));
        src = vit->second;
      }
      const auto sit = sources.find(src);
      if (sit == sources.end())
        return Error(
            fmt::format("COLLADA <{}> reads source `{}` that is not there", kind, shown(src)));
      inputs.push_back({offset, sit->second});
    }
    MeshCensus part;
    const std::size_t declared = p.xml.attribute("count").as_ullong(0);
    std::size_t expected_indices = 0;
    if (kind == "triangles") {
      if (declared > b.triangles) return over(declared, b.triangles, "triangles");
      part.triangles = declared;
      part.vertices = mul(declared, 3);
      expected_indices = mul(mul(declared, 3), stride);
    } else if (kind == "polylist") {
      Words vc{p.xml.child_value("vcount")};
      std::size_t polygons = 0;
      for (std::string_view word = vc.next(); !word.empty() && polygons < declared;
           word = vc.next()) {
        const auto n = integer(word);
        if (!n || *n < 0)
          return Error(std::string("COLLADA <vcount> holds a value that is not a count"));
        if (auto ok = polygon(static_cast<std::size_t>(*n), part.triangles, work, b); !ok)
          return Error("COLLADA <polylist>: " + ok.error());
        part.vertices = add(part.vertices, static_cast<std::size_t>(*n));
        ++polygons;
        if (part.triangles > b.triangles) return over(part.triangles, b.triangles, "triangles");
      }
      if (polygons < declared)
        return Error(fmt::format("COLLADA <polylist> declares {} polygons and <vcount> holds {}",
                                 declared, polygons));
      expected_indices = mul(part.vertices, stride);
    } else {
      // One <p> per polygon, fan or strip; lines make no triangles.
      for (pugi::xml_node pe : p.xml.children("p")) {
        const std::size_t corners = word_count(pe.child_value()) / stride;
        if (kind == "polygons") {
          if (auto ok = polygon(corners, part.triangles, work, b); !ok)
            return Error("COLLADA <polygons>: " + ok.error());
        } else {
          if (corners > 2 && (kind == "trifans" || kind == "tristrips"))
            part.triangles = add(part.triangles, corners - 2);
        }
        part.vertices = add(part.vertices, corners);
        if (part.triangles > b.triangles) return over(part.triangles, b.triangles, "triangles");
      }
      if (p.xml.child("ph")) return Error(std::string("COLLADA polygons with holes are not read"));
    }
    // The indices themselves.
    std::size_t seen = 0;
    for (pugi::xml_node pe : p.xml.children("p")) {
      Words w{pe.child_value()};
      for (std::string_view word = w.next(); !word.empty(); word = w.next(), ++seen) {
        const auto i = integer(word);
        if (!i || *i < 0)
          return Error(fmt::format("COLLADA <{}> index `{}` is not an index", kind, shown(word)));
        const std::size_t slot = seen % stride;
        for (const Input& in : inputs)
          if (in.offset == slot && static_cast<std::size_t>(*i) >= in.count)
            return Error(
                fmt::format("COLLADA <{}> names element {} of a source of {}", kind, *i, in.count));
      }
    }
    if (expected_indices && seen < expected_indices)
      return Error(
          fmt::format("COLLADA <{}> needs {} indices and holds {}", kind, expected_indices, seen));
    auto& g = geometry_triangles[p.geometry];
    g = add(g, part.triangles);
    c.vertices = add(c.vertices, part.vertices);
    if (c.vertices > b.vertices) return over(c.vertices, b.vertices, "vertices");
  }

  // Nodes after instancing: how often each is placed and how deep, in an order where every
  // node comes after all that place it; a node that places itself has no such order.
  const std::size_t n = nodes.size();
  std::vector<std::vector<std::size_t>> edges(n);
  std::vector<std::size_t> incoming(n, 0), times(n, 0), depth(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t child : nodes[i].children) edges[i].push_back(child);
    for (std::string_view target : nodes[i].instances)
      if (auto it = node_ids.find(target); it != node_ids.end()) edges[i].push_back(it->second);
    for (std::size_t to : edges[i]) ++incoming[to];
  }
  for (std::size_t r : roots) times[r] = 1;
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (incoming[i] == 0) ready.push_back(i);
  std::size_t done = 0;
  std::size_t placed_triangles = 0, placed_nodes = 0;
  while (!ready.empty()) {
    const std::size_t u = ready.back();
    ready.pop_back();
    ++done;
    if (times[u] > 0 && depth[u] > b.depth)
      return Error(fmt::format("nodes nested more than {} deep, above the budget of {} levels",
                               b.depth, b.depth));
    placed_nodes = add(placed_nodes, times[u]);
    // The walk stops at the budget, so the whole count is not known.
    if (placed_nodes > b.nodes)
      return Error(
          fmt::format("places more than {} nodes (every instance counted), above the "
                      "budget of {} nodes",
                      b.nodes, b.nodes));
    for (const std::string_view gid : nodes[u].geometries) {
      if (auto it = geometry_triangles.find(gid); it != geometry_triangles.end())
        placed_triangles = add(placed_triangles, mul(times[u], it->second));
    }
    if (placed_triangles > b.triangles)
      return over(placed_triangles, b.triangles, "triangles placed");
    for (std::size_t to : edges[u]) {
      times[to] = std::min(add(times[to], times[u]), add(b.nodes, 1));
      if (times[u] > 0) depth[to] = std::max(depth[to], depth[u] + 1);
      if (--incoming[to] == 0) ready.push_back(to);
    }
  }
  if (done < n) return Error(std::string("COLLADA nodes instance each other in a cycle"));
  c.nodes = placed_nodes;
  c.triangles = placed_triangles;
  c.parts = std::max<std::size_t>(c.parts, 1);
  if (c.triangles == 0) return Error(std::string("COLLADA scene places no triangles"));
  // The XML document the reader builds: about its text size again, twice over.
  return finish(c, mul(bytes.size(), 3), b);
}

}  // namespace

std::expected<MeshFormat, std::string> mesh_format(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  const auto slash = file_name.rfind('/');
  std::string ext;
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    for (char ch : file_name.substr(dot + 1))
      ext.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
  if (ext == "stl") return MeshFormat::Stl;
  if (ext == "obj") return MeshFormat::Obj;
  if (ext == "ply") return MeshFormat::Ply;
  if (ext == "dae") return MeshFormat::Collada;
  return std::unexpected(fmt::format(
      "the format `.{}` is not read (the mesh formats are STL .stl, OBJ .obj, PLY .ply and "
      "COLLADA .dae)",
      shown(ext)));
}

std::expected<MeshCensus, std::string> check_mesh(MeshFormat format, std::string_view bytes,
                                                  const MeshBudget& budget) {
  if (bytes.size() > budget.file_bytes) return over(bytes.size(), budget.file_bytes, "bytes");
  switch (format) {
    case MeshFormat::Stl:
      return check_stl(bytes, budget);
    case MeshFormat::Obj:
      return check_obj(bytes, budget);
    case MeshFormat::Ply:
      return check_ply(bytes, budget);
    case MeshFormat::Collada:
      return check_collada(bytes, budget);
  }
  return std::unexpected(std::string("unknown mesh format"));
}

std::expected<std::size_t, std::string> check_material_library(std::string_view bytes,
                                                               std::size_t materials_before,
                                                               const MeshBudget& budget) {
  std::size_t materials = 0;
  Statements lines{bytes, 0, 0, {}};
  while (auto s = lines.next()) {
    Words w{*s};
    if (w.next() == "newmtl" && add(materials_before, ++materials) > budget.materials)
      return over(add(materials_before, materials), budget.materials, "materials");
  }
  return materials;
}

}  // namespace meshes
