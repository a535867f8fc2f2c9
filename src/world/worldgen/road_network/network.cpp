#include "world/worldgen/road_network/network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "framework/log.hpp"
#include "platform/utils/mesh3d.hpp"

namespace worldgen::road_network {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

namespace {

using BPoint = bg::model::point<float, 2, bg::cs::cartesian>;
using Entry = std::pair<BPoint, NodeIndex>;

auto mesher_log() { return framework::logger("vastrel_sim::worldgen::road_network::network"); }

// Shortest text that reads back to the same float, whole numbers with ".0".
std::string float_text(float v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

Vec2 add(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 sub(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 mul(Vec2 a, float s) { return {a.x * s, a.y * s}; }
Vec2 unit(Vec2 v) {
  const float l = std::sqrt(v.x * v.x + v.y * v.y);
  return l > 0 ? mul(v, 1.0f / l) : Vec2{0, 0};
}

}  // namespace

std::string_view road_type_name(RoadType t) {
  return t == RoadType::Highway ? "Highway" : "Normal";
}
float road_width(RoadType t) { return t == RoadType::Highway ? 6.5f : 4.0f; }

NodeIndex RoadGraph::add_node(Vec2 position) {
  positions_.push_back(position);
  out_.emplace_back();
  in_.emplace_back();
  return static_cast<NodeIndex>(positions_.size() - 1);
}

EdgeIndex RoadGraph::add_edge(NodeIndex source, NodeIndex target, RoadType type) {
  const auto e = static_cast<EdgeIndex>(edges_.size());
  edges_.push_back({source, target, type});
  out_[source].push_back(e);
  in_[target].push_back(e);
  return e;
}

std::vector<EdgeIndex> RoadGraph::incident(NodeIndex n) const {
  std::vector<EdgeIndex> r = out_[n];
  for (const EdgeIndex e : in_[n])
    if (edges_[e].source != n) r.push_back(e);  // a self-loop is already listed
  return r;
}

bool RoadGraph::connected(NodeIndex a, NodeIndex b) const {
  for (const EdgeIndex e : out_[a])
    if (edges_[e].target == b) return true;
  for (const EdgeIndex e : in_[a])
    if (edges_[e].source == b) return true;
  return false;
}

std::string node_index_text(NodeIndex n) { return fmt::format("NodeIndex({})", n); }
std::string vec2_text(Vec2 v) {
  return fmt::format("Vec2({}, {})", float_text(v.x), float_text(v.y));
}

std::string RoadNetworkError::message() const {
  if (const auto* c = std::get_if<JunctionTooClose>(&value))
    return fmt::format("Road junction at {} is too close to existing junction at {}",
                       vec2_text(c->position), node_index_text(c->existing));
  const auto& r = std::get<RoadExists>(value);
  return fmt::format("Road junction between nodes {} and {} already exists", node_index_text(r.a),
                     node_index_text(r.b));
}

struct RoadNetwork::Index {
  bgi::rtree<Entry, bgi::quadratic<16>> tree;
};

namespace {
std::uint64_t next_revision() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}
}  // namespace

RoadNetwork::RoadNetwork()
    : junctions_(std::make_unique<Index>()), revision_(next_revision()), identity_(revision_) {}
RoadNetwork::~RoadNetwork() = default;
RoadNetwork::RoadNetwork(RoadNetwork&&) noexcept = default;
RoadNetwork& RoadNetwork::operator=(RoadNetwork&&) noexcept = default;

std::optional<NodeIndex> RoadNetwork::junction_at(Vec2 p) const {
  std::vector<Entry> hits;
  junctions_->tree.query(bgi::intersects(BPoint(p.x, p.y)), std::back_inserter(hits));
  std::optional<NodeIndex> best;
  for (const auto& [pt, n] : hits)
    if (pt.get<0>() == p.x && pt.get<1>() == p.y && (!best || n < *best)) best = n;
  return best;
}

std::expected<NodeIndex, RoadNetworkError> RoadNetwork::add_junction(Vec2 p) {
  std::vector<Entry> nearest;
  junctions_->tree.query(bgi::nearest(BPoint(p.x, p.y), 1), std::back_inserter(nearest));
  if (!nearest.empty()) {
    const float dx = nearest[0].first.get<0>() - p.x, dy = nearest[0].first.get<1>() - p.y;
    if (dx * dx + dy * dy < 100.0f)
      return std::unexpected(RoadNetworkError{JunctionTooClose{p, nearest[0].second}});
  }
  const NodeIndex n = graph_.add_node(p);
  junctions_->tree.insert({BPoint(p.x, p.y), n});
  return n;
}

std::expected<void, RoadNetworkError> RoadNetwork::add_road(Vec2 src, Vec2 dst, bool highway) {
  auto resolve = [&](Vec2 p) -> std::expected<NodeIndex, RoadNetworkError> {
    if (auto n = junction_at(p)) return *n;
    return add_junction(p);
  };
  const auto a = resolve(src);
  if (!a) return std::unexpected(a.error());
  const auto b = resolve(dst);
  if (!b) return std::unexpected(b.error());
  if (graph_.connected(*a, *b)) return std::unexpected(RoadNetworkError{RoadExists{*a, *b}});
  graph_.add_edge(*a, *b, highway ? RoadType::Highway : RoadType::Normal);
  revision_ = next_revision();
  return {};
}

render::Vec3 world_position(Vec2 p) { return {-p.y, 0.0f, -p.x}; }

namespace {

// Each node's edges as RoadGraph::incident lists them, asked once per node.
class Incidence {
 public:
  explicit Incidence(const RoadGraph& g) : g_(g) {}
  const std::vector<EdgeIndex>& operator()(NodeIndex n) {
    auto [it, fresh] = cache_.try_emplace(n);
    if (fresh) it->second = g_.incident(n);
    return it->second;
  }

 private:
  const RoadGraph& g_;
  std::unordered_map<NodeIndex, std::vector<EdgeIndex>> cache_;
};

struct ChainMesh {
  EdgeIndex first = 0;
  std::vector<EdgeIndex> edges;
  std::shared_ptr<RoadPiece> piece;  // none when nothing is drawn
  struct Corners {
    NodeIndex node;
    int end;  // 0 at the chain's front, 1 at its back
    Vec2 a, b;
  };
  std::vector<Corners> corners;
};

// Meshes the chains of `remaining`, which holds whole chains, lowest first edge first: a chain
// runs on through junctions of two roads of its type and starts at its lowest edge.
template <class Out>
void mesh_chains(const RoadGraph& g, Incidence& incident, std::set<EdgeIndex> remaining,
                 Out&& out) {
  auto log = mesher_log();
  auto other_end = [&](EdgeIndex e, NodeIndex c) {
    const auto& ed = g.edge(e);
    return ed.source == c ? ed.target : ed.source;
  };

  while (!remaining.empty()) {
    const EdgeIndex first = *remaining.begin();
    remaining.erase(remaining.begin());
    ChainMesh result;
    result.first = first;
    result.edges.push_back(first);
    const RoadType type = g.edge(first).type;
    const float w = road_width(type);
    const NodeIndex s = g.edge(first).source, t = g.edge(first).target;
    log->debug("next {} edge: {} - {}", road_type_name(type), node_index_text(s),
               node_index_text(t));
    std::deque<NodeIndex> chain{s, t};
    bool looped = false;

    auto walk = [&](NodeIndex start, bool forward) {
      NodeIndex c = start;
      EdgeIndex p = first;
      while (incident(c).size() == 2) {
        const auto& inc = incident(c);
        const EdgeIndex e = inc[0] != p ? inc[0] : inc[1];
        if (e == p) break;
        const NodeIndex n = other_end(e, c);
        if (forward)
          log->debug("trying prev edge: {} - {}", node_index_text(s), node_index_text(n));
        else
          log->debug("trying next edge: {} - {}", node_index_text(c), node_index_text(n));
        if (g.edge(e).type != type) {
          log->debug("edge type mismatch: {} != {}", road_type_name(type),
                     road_type_name(g.edge(e).type));
          break;
        }
        if (!remaining.contains(e)) {
          if (e == first) looped = true;
          log->debug("edge already drawn, looped={}", looped);
          break;
        }
        remaining.erase(e);
        result.edges.push_back(e);
        if (forward)
          chain.push_back(n);
        else
          chain.push_front(n);
        c = n;
        p = e;
      }
    };
    walk(t, true);
    walk(s, false);

    std::vector<Vec2> points;
    for (const NodeIndex n : chain) points.push_back(g.position(n));
    const std::size_t n = points.size();

    if (!looped) {
      auto trim = [&](NodeIndex j, std::size_t end, std::size_t towards, int which) {
        const auto& at = incident(j);
        if (at.size() <= 1) return;
        float W = 0;
        for (const EdgeIndex e : at) W = std::max(W, road_width(g.edge(e).type));
        const Vec2 d = unit(sub(points[towards], points[end]));
        points[end] = add(points[end], mul(d, W / 1.5f));
        const Vec2 q = mul(Vec2{-d.y, d.x}, W / 2);
        result.corners.push_back({j, which, add(points[end], q), sub(points[end], q)});
      };
      trim(chain.front(), 0, 1, 0);
      trim(chain.back(), n - 1, n - 2, 1);
    }

    std::vector<Vec2> dir(n, Vec2{0, 0});
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const Vec2 d = unit(sub(points[i + 1], points[i]));
      dir[i] = add(dir[i], d);
      dir[i + 1] = add(dir[i + 1], d);
    }
    if (looped && n >= 3) dir[0] = dir[n - 1] = add(dir[0], dir[n - 1]);
    for (auto& d : dir) d = unit(d);

    const std::size_t k = looped ? n - 1 : n;
    const std::span<const Vec2> path(points.data(), k);
    tess::StrokeOptions o;
    o.width = w;
    o.join = tess::LineJoin::Round;
    o.miter_limit = 4.0f;
    o.tolerance = w / 10;
    o.closed = looped;
    auto stroke = tess::stroke_polyline(path, o);
    if (!stroke) {
      log->warn("road chain from {} left out: {}", node_index_text(s), stroke.error());
      out(std::move(result));
      continue;
    }
    // A chain that collapses to one point (a lone self-loop) has nothing to draw.
    if (stroke->indices.empty()) {
      out(std::move(result));
      continue;
    }
    auto piece = std::make_shared<RoadPiece>();
    piece->type = type;
    auto& m = piece->mesh;
    m.positions.reserve(std::max<std::size_t>(512, stroke->vertices.size()));
    m.indices.reserve(std::max<std::size_t>(1024, stroke->indices.size()));
    for (const auto& v : stroke->vertices) {
      const Vec2 P = add(v.base, mul(v.normal, v.half_width));
      const Vec2 md = dir[v.endpoint];
      const float along = v.normal.x * md.x + v.normal.y * md.y;
      const float side = std::copysign(1.0f, md.x * v.normal.y - md.y * v.normal.x);
      m.positions.push_back(world_position(P));
      m.uvs.push_back({0.5f * P.x, 0.5f * P.y});
      m.colors.push_back({(v.advancement + v.half_width * along) / w, 0.5f * side, 0.0f, 1.0f});
    }
    m.indices = std::move(stroke->indices);
    utils::sum_face_normals(m);
    result.piece = std::move(piece);
    out(std::move(result));
  }
}

// The polygon joining the road ends at a junction: the convex hull of their corners.
std::shared_ptr<RoadPiece> junction_piece(const std::vector<Vec2>& corners) {
  if (corners.size() <= 2) return nullptr;
  const auto hull = tess::convex_hull(corners);
  if (!hull) return nullptr;
  auto piece = std::make_shared<RoadPiece>();
  auto& m = piece->mesh;
  for (const Vec2& p : *hull) {
    m.positions.push_back(world_position(p));
    m.uvs.push_back({0.5f * p.x, 0.5f * p.y});
    m.colors.push_back({0.0f, 0.0f, 0.0f, 1.0f});
  }
  // The hull runs anticlockwise, so a fan of it faces up in the world.
  for (std::uint32_t i = 1; i + 1 < hull->size(); ++i)
    m.indices.insert(m.indices.end(), {0, i, i + 1});
  utils::sum_face_normals(m);
  return piece;
}

}  // namespace

RoadMesher::Change RoadMesher::update(const RoadNetwork& network) {
  Change change;
  const RoadGraph& g = network.road_graph();
  if (network.identity() != identity_ || g.edge_count() < edges_) {
    for (const auto& [first, chain] : chains_)
      if (chain.piece) change.removed.push_back({false, first});
    for (const auto& [node, junction] : junctions_)
      if (junction.piece) change.removed.push_back({true, node});
    chains_.clear();
    junctions_.clear();
    chain_of_.clear();
    edges_ = 0;
    identity_ = network.identity();
  }
  if (g.edge_count() == edges_) return change;

  // The new roads' chains, and the old chains through the junctions they touch, whose ends
  // and run change with them.
  Incidence incident(g);
  std::set<EdgeIndex> remaining;
  std::set<NodeIndex> touched;
  for (EdgeIndex e = static_cast<EdgeIndex>(edges_); e < g.edge_count(); ++e) {
    remaining.insert(e);
    for (const NodeIndex n : {g.edge(e).source, g.edge(e).target}) {
      touched.insert(n);
      for (const EdgeIndex old : incident(n)) {
        if (old >= edges_) continue;
        const auto found = chains_.find(chain_of_[old]);
        if (found == chains_.end()) continue;  // taken already
        remaining.insert(found->second.edges.begin(), found->second.edges.end());
        for (const NodeIndex j : found->second.corner_nodes) {
          auto& corners = junctions_[j].corners;
          corners.erase({found->first, 0});
          corners.erase({found->first, 1});
          touched.insert(j);
        }
        if (found->second.piece) change.removed.push_back({false, found->first});
        chains_.erase(found);
      }
    }
  }
  edges_ = g.edge_count();
  chain_of_.resize(edges_);
  mesh_chains(g, incident, std::move(remaining), [&](ChainMesh&& m) {
    Chain chain;
    for (const EdgeIndex e : m.edges) chain_of_[e] = m.first;
    for (const auto& c : m.corners) {
      junctions_[c.node].corners[{m.first, c.end}] = {c.a, c.b};
      chain.corner_nodes.push_back(c.node);
      touched.insert(c.node);
    }
    if (m.piece) change.added.emplace_back(Key{false, m.first}, m.piece);
    chain.edges = std::move(m.edges);
    chain.piece = std::move(m.piece);
    chains_.emplace(m.first, std::move(chain));
  });

  for (const NodeIndex j : touched) {
    auto found = junctions_.find(j);
    if (found == junctions_.end()) continue;
    auto& junction = found->second;
    if (junction.piece) change.removed.push_back({true, j});
    std::vector<Vec2> corners;
    for (const auto& [key, pair] : junction.corners) {
      corners.push_back(pair.first);
      corners.push_back(pair.second);
    }
    junction.piece = junction_piece(corners);
    if (junction.piece) change.added.emplace_back(Key{true, j}, junction.piece);
    if (junction.corners.empty()) junctions_.erase(found);
  }
  return change;
}

std::vector<RoadPiece> RoadMesher::pieces() const {
  std::vector<RoadPiece> out;
  for (const auto& [first, chain] : chains_)
    if (chain.piece) out.push_back(*chain.piece);
  for (const auto& [node, junction] : junctions_)
    if (junction.piece) out.push_back(*junction.piece);
  return out;
}

std::vector<RoadPiece> mesh_road_network(const RoadNetwork& network) {
  RoadMesher mesher;
  mesher.update(network);
  return mesher.pieces();
}

}  // namespace worldgen::road_network
