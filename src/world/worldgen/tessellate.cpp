#include "world/worldgen/tessellate.hpp"

#include <GL/glu.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <memory>
#include <unordered_map>

namespace worldgen::tess {

namespace {

struct FillState {
  std::vector<Point> vertices;
  std::vector<std::uint32_t> indices;
  std::deque<std::array<GLdouble, 3>> coords;            // stable addresses for GLU
  std::unordered_map<const void*, std::uint32_t> index;  // one output vertex per input vertex
  GLenum error = 0;
};

using Callback = void (*)();

extern "C" {
static void tess_begin(GLenum, void*) {}
static void tess_edge_flag(GLboolean, void*) {}  // its presence makes GLU emit plain triangles
static void tess_vertex(void* vertex, void* data) {
  auto* s = static_cast<FillState*>(data);
  const auto* c = static_cast<const GLdouble*>(vertex);
  const auto [it, fresh] =
      s->index.try_emplace(vertex, static_cast<std::uint32_t>(s->vertices.size()));
  if (fresh) s->vertices.push_back({static_cast<float>(c[0]), static_cast<float>(c[1])});
  s->indices.push_back(it->second);
}
static void tess_combine(GLdouble coords[3], void* [4], GLfloat[4], void** out, void* data) {
  auto* s = static_cast<FillState*>(data);
  s->coords.push_back({coords[0], coords[1], coords[2]});
  *out = s->coords.back().data();
}
static void tess_error(GLenum e, void* data) { static_cast<FillState*>(data)->error = e; }
}

struct TessDeleter {
  void operator()(GLUtesselator* t) const { gluDeleteTess(t); }
};

Point add(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
Point sub(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
Point mul(Point a, float s) { return {a.x * s, a.y * s}; }
float dot(Point a, Point b) { return a.x * b.x + a.y * b.y; }
float cross2(Point a, Point b) { return a.x * b.y - a.y * b.x; }
float length(Point a) { return std::sqrt(dot(a, a)); }
bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

std::expected<Fill, std::string> fill_polygon(std::span<const Point> outline, float) {
  for (const Point& p : outline)
    if (!finite(p)) return std::unexpected(std::string("invalid vertex position"));
  FillState state;
  std::unique_ptr<GLUtesselator, TessDeleter> tess(gluNewTess());
  if (!tess) return std::unexpected(std::string("tessellator unavailable"));
  GLUtesselator* t = tess.get();
  gluTessCallback(t, GLU_TESS_BEGIN_DATA, reinterpret_cast<Callback>(tess_begin));
  gluTessCallback(t, GLU_TESS_EDGE_FLAG_DATA, reinterpret_cast<Callback>(tess_edge_flag));
  gluTessCallback(t, GLU_TESS_VERTEX_DATA, reinterpret_cast<Callback>(tess_vertex));
  gluTessCallback(t, GLU_TESS_COMBINE_DATA, reinterpret_cast<Callback>(tess_combine));
  gluTessCallback(t, GLU_TESS_ERROR_DATA, reinterpret_cast<Callback>(tess_error));
  gluTessProperty(t, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_ODD);
  gluTessNormal(t, 0, 0, 1);
  for (const Point& p : outline) state.coords.push_back({p.x, p.y, 0.0});
  gluTessBeginPolygon(t, &state);
  gluTessBeginContour(t);
  for (std::size_t i = 0; i < outline.size(); ++i)
    gluTessVertex(t, state.coords[i].data(), state.coords[i].data());
  gluTessEndContour(t);
  gluTessEndPolygon(t);
  if (state.error != 0)
    return std::unexpected(std::string(reinterpret_cast<const char*>(gluErrorString(state.error))));
  // Orientation follows the normal given above; make sure of it all the same.
  for (std::size_t i = 0; i + 2 < state.indices.size(); i += 3) {
    const auto& v = state.vertices;
    if (cross(v[state.indices[i]], v[state.indices[i + 1]], v[state.indices[i + 2]]) < 0)
      std::swap(state.indices[i + 1], state.indices[i + 2]);
  }
  return Fill{std::move(state.vertices), std::move(state.indices)};
}

std::expected<Stroke, std::string> stroke_polyline(std::span<const Point> points,
                                                   const StrokeOptions& o) {
  Stroke out;
  if (!(o.width > 0) || !std::isfinite(o.width))
    return std::unexpected(std::string("invalid line width"));
  for (const Point& p : points)
    if (!finite(p)) return std::unexpected(std::string("invalid vertex position"));
  // Repeated points add nothing to the outline.
  struct P {
    Point p;
    std::uint32_t index;
  };
  std::vector<P> q;
  for (std::uint32_t i = 0; i < points.size(); ++i)
    if (q.empty() || !(q.back().p == points[i])) q.push_back({points[i], i});
  if (o.closed && q.size() > 1 && q.back().p == q.front().p) q.pop_back();
  if (q.size() < 2) return out;
  const float h = o.width / 2;
  const std::size_t n = q.size();
  const std::size_t segs = o.closed && n > 2 ? n : n - 1;
  const bool closed = segs == n;

  std::vector<Point> dir(segs), nrm(segs);
  std::vector<float> start(segs + 1, 0.0f);
  for (std::size_t s = 0; s < segs; ++s) {
    const Point d = sub(q[(s + 1) % n].p, q[s].p);
    const float len = length(d);
    dir[s] = mul(d, 1.0f / len);
    nrm[s] = {-dir[s].y, dir[s].x};
    start[s + 1] = start[s] + len;
  }
  auto vertex = [&](std::size_t point, Point normal, float advancement) {
    const Point base = q[point % n].p;
    out.vertices.push_back(
        {add(base, mul(normal, h)), base, normal, h, advancement, q[point % n].index});
    return static_cast<std::uint32_t>(out.vertices.size() - 1);
  };
  auto triangle = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const auto& v = out.vertices;
    if (cross(v[a].position, v[b].position, v[c].position) < 0) std::swap(b, c);
    out.indices.insert(out.indices.end(), {a, b, c});
  };

  for (std::size_t s = 0; s < segs; ++s) {
    const Point nn = nrm[s], mn = mul(nrm[s], -1);
    const auto l0 = vertex(s, nn, start[s]), r0 = vertex(s, mn, start[s]);
    const auto l1 = vertex(s + 1, nn, start[s + 1]), r1 = vertex(s + 1, mn, start[s + 1]);
    triangle(l0, r0, r1);
    triangle(l0, r1, l1);
  }

  // Joins fill the wedge on the outer side of each bend, fanned from the inner join point.
  const std::size_t first = closed ? 0 : 1, last = closed ? n : n - 1;
  for (std::size_t j = first; j < last; ++j) {
    const std::size_t a = (j + segs - 1) % segs, b = j % segs;
    const float turn = cross2(dir[a], dir[b]);
    const float along = dot(dir[a], dir[b]);
    if (std::abs(turn) < 1e-6f && along > 0) continue;  // straight on
    const float side = turn > 0 ? -1.0f : 1.0f;         // the outer side
    const Point na = mul(nrm[a], side), nb = mul(nrm[b], side);
    const float adv = j == 0 ? 0.0f : start[j];
    // Inner join point, kept within the miter limit so sharp bends stay bounded.
    const float denom = std::max(1.0f + dot(nrm[a], nrm[b]), 1e-6f);
    Point miter = mul(add(nrm[a], nrm[b]), 1.0f / denom);
    const float ml = length(miter);
    if (ml > o.miter_limit) miter = mul(miter, o.miter_limit / ml);
    const auto inner = vertex(j, mul(miter, -side), adv);
    const auto oa = vertex(j, na, adv), ob = vertex(j, nb, adv);
    if (o.join == LineJoin::Round) {
      const float angle = std::acos(std::clamp(dot(na, nb), -1.0f, 1.0f));
      const float step_max =
          2.0f * std::acos(std::clamp(1.0f - std::max(o.tolerance, 1e-4f) / h, -1.0f, 1.0f));
      const int steps = std::max(1, static_cast<int>(std::ceil(angle / std::max(step_max, 1e-3f))));
      auto prev = oa;
      const float rot = (cross2(na, nb) >= 0 ? 1.0f : -1.0f) * angle / static_cast<float>(steps);
      for (int k = 1; k < steps; ++k) {
        const float c = std::cos(rot * static_cast<float>(k)),
                    s = std::sin(rot * static_cast<float>(k));
        const Point r{na.x * c - na.y * s, na.x * s + na.y * c};
        const auto v = vertex(j, r, adv);
        triangle(inner, prev, v);
        prev = v;
      }
      triangle(inner, prev, ob);
    } else {
      // The miter's length in half widths is 1 / cos(half the bend); a reversal has none.
      const Point outer = mul(add(na, nb), 1.0f / denom);
      if (std::sqrt(2.0f / denom) <= o.miter_limit) {
        const auto m = vertex(j, outer, adv);
        triangle(inner, oa, m);
        triangle(inner, m, ob);
      } else {
        triangle(inner, oa, ob);
      }
    }
  }
  return out;
}

std::optional<std::vector<Point>> convex_hull(std::span<const Point> points) {
  std::vector<Point> p;
  for (const Point& x : points)
    if (finite(x)) p.push_back(x);
  std::sort(p.begin(), p.end(),
            [](Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  p.erase(std::unique(p.begin(), p.end()), p.end());
  if (p.size() < 3) return std::nullopt;
  std::vector<Point> h(2 * p.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
    h[k++] = p[i];
  }
  for (std::size_t i = p.size() - 1, t = k + 1; i > 0; --i) {
    while (k >= t && cross(h[k - 2], h[k - 1], p[i - 1]) <= 0) --k;
    h[k++] = p[i - 1];
  }
  h.resize(k - 1);
  if (h.size() < 3) return std::nullopt;
  return h;
}

}  // namespace worldgen::tess
