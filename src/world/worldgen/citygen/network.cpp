#include "world/worldgen/citygen/network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include "framework/fatal.hpp"

namespace worldgen::citygen {

std::expected<CurrentGeneratorConfig, std::string> validate_config(
    const CurrentGeneratorConfig& config) {
  CurrentGeneratorConfig c = config;
  const struct {
    const char* name;
    float value;
  } numbers[] = {{"branch angle deviation", c.branch_angle_deviation},
                 {"straight angle deviation", c.straight_angle_deviation},
                 {"minimum intersection deviation", c.minimum_intersection_deviation},
                 {"normal segment length", c.normal_segment_length},
                 {"highway segment length", c.highway_segment_length},
                 {"normal branch probability", c.normal_branch_probability},
                 {"highway branch probability", c.highway_branch_probability},
                 {"normal branch pop threshold", c.normal_branch_pop_threshold},
                 {"highway branch pop threshold", c.highway_branch_pop_threshold},
                 {"max snap distance", c.max_snap_distance}};
  for (const auto& n : numbers)
    if (!std::isfinite(n.value)) return std::unexpected(fmt::format("{} is not a number", n.name));
  if (!(c.normal_segment_length > 0))
    return std::unexpected(std::string("normal segment length must be above 0"));
  if (!(c.highway_segment_length > 0))
    return std::unexpected(std::string("highway segment length must be above 0"));
  if (c.max_snap_distance < 0)
    return std::unexpected(std::string("max snap distance must not be negative"));
  c.segments = std::min(c.segments, kMaxSegments);
  c.checkpoints = std::min(c.checkpoints, kMaxCheckpoints);
  c.drones = std::min(c.drones, kMaxDrones);
  c.normal_segment_length = std::min(c.normal_segment_length, kMaxLength);
  c.highway_segment_length = std::min(c.highway_segment_length, kMaxLength);
  c.max_snap_distance = std::min(c.max_snap_distance, kMaxLength);
  return c;
}

namespace {

using Clock = std::chrono::steady_clock;

bool heap_after(const SegmentProposal& a, const SegmentProposal& b) {
  return a.priority > b.priority;
}

Vec2 rot(Vec2 d, float a) {
  const float c = std::cos(a), s = std::sin(a);
  return {c * d.x - s * d.y, s * d.x + c * d.y};
}

}  // namespace

NetworkGenerator::NetworkGenerator(const CurrentGeneratorConfig& settings)
    : settings_(settings), stage_(stage::Start{}) {}

std::uint32_t NetworkGenerator::add_road_node(Vec2 position) {
  if (nodes_.size() >= std::numeric_limits<std::uint32_t>::max())
    framework::fatal("road graph node index overflow");
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back({position});
  incident_.emplace_back();
  collision_.add({Disc{position, settings_.max_snap_distance}, kNodeGroup, {index, kNodeKind}});
  return index;
}

bool NetworkGenerator::connected(std::uint32_t a, std::uint32_t b) const {
  for (const std::uint32_t e : incident_[a]) {
    const RoadSegment& s = segments_[e];
    if ((s.source == a && s.target == b) || (s.source == b && s.target == a)) return true;
  }
  return false;
}

float NetworkGenerator::population_at(Vec2 p) const {
  const double x = double(p.x) * 15.0 / 102400.0, y = double(p.y) * 15.0 / 102400.0;
  if (const auto* roads = std::get_if<stage::Roads>(&stage_))
    return static_cast<float>(roads->noise.at(x, y));
  return static_cast<float>(SimplexNoise(settings_.seed).at(x, y));
}

ConstraintOutcome NetworkGenerator::apply_local_constraints(std::uint32_t source, Vec2 end) {
  if (source >= nodes_.size()) return Rejected{};
  collision_.update();
  const Vec2 origin = nodes_[source].position;
  const Vec2 v = end - origin;
  const float len = length(v);
  // A proposal that goes nowhere would make a road of zero length.
  if (!(len > 0) || !std::isfinite(len)) return Rejected{};
  const Vec2 dir = v * (1.0f / len);
  const auto skip = [&](ColliderHandle h) {
    const Collider* c = collision_.get(h);
    if (!c) return true;
    // Only the growth rules' own colliders stop the ray.
    if (c->user.kind == kNodeKind) return c->user.index == source;
    if (c->user.kind == kSegmentKind) {
      const RoadSegment& s = segments_[c->user.index];
      return s.source == source || s.target == source;
    }
    return true;
  };
  const auto hit = collision_.cast_ray(origin, dir, len, skip);
  if (!hit) return NewNode{end};
  const Collider* c = collision_.get(hit->collider);
  if (!c) return Rejected{};
  const float limit = std::sin(settings_.minimum_intersection_deviation);
  if (c->user.kind == kNodeKind && c->user.index < nodes_.size()) {
    const auto n = static_cast<std::uint32_t>(c->user.index);
    const Vec2 t = normalize_or_zero(nodes_[n].position - origin);
    for (const std::uint32_t e : incident_[n]) {
      const RoadSegment& s = segments_[e];
      const Vec2 d = normalize_or_zero(nodes_[s.target].position - nodes_[s.source].position);
      if (std::abs(dot(d, t)) < limit) return Rejected{};
    }
    return ExistingNode{n, nodes_[n].position};
  }
  if (c->user.kind == kSegmentKind && c->user.index < segments_.size()) {
    const RoadSegment& s = segments_[c->user.index];
    const Vec2 at = origin + dir * hit->distance;
    const Vec2 e = normalize_or_zero(nodes_[s.target].position - nodes_[s.source].position);
    const Vec2 m = normalize_or_zero(at - origin);
    if (std::abs(dot(e, m)) < limit) return Rejected{};
    return NewNode{at};
  }
  return Rejected{};
}

void NetworkGenerator::start() {
  add_road_node({0, 0});
  stage::Roads roads{{}, SimplexNoise(settings_.seed), Wyrand{settings_.seed}};
  const float l = settings_.highway_segment_length;
  for (const Vec2 end : {Vec2{l, 0}, Vec2{-l, 0}}) {
    roads.queue.push_back({0, end, 0, RoadKind::Highway});
    std::push_heap(roads.queue.begin(), roads.queue.end(), heap_after);
  }
  stage_ = std::move(roads);
}

void NetworkGenerator::grow_follow_ups(const SegmentProposal& taken, std::uint32_t target,
                                       stage::Roads& roads) {
  const Vec2 src = nodes_[taken.source].position, tpos = nodes_[target].position;
  const Vec2 dir = normalize_or_zero(tpos - src);
  const bool highway = taken.kind == RoadKind::Highway;
  const float hl = settings_.highway_segment_length, nl = settings_.normal_segment_length;
  const Vec2 straight = tpos + dir * (highway ? hl : nl);
  const float p_end = population_at(tpos);
  const auto deviation = [&](float d) { return 2.0f * (roads.rng.uniform() * d) - d; };
  const float half_pi = std::numbers::pi_v<float> / 2;

  struct Made {
    Vec2 end;
    std::uint32_t delay;
    RoadKind kind;
  };
  std::vector<Made> made;
  if (highway) {
    const float a = deviation(settings_.straight_angle_deviation);
    const Vec2 candidate = tpos + rot(dir, a) * hl;
    const float p_c = population_at(candidate);
    float p = p_end;
    if (p_c > p_end) {
      made.push_back({candidate, 0, RoadKind::Highway});
      p = p_c;
    } else {
      made.push_back({straight, 0, RoadKind::Highway});
    }
    if (p > settings_.highway_branch_pop_threshold) {
      for (const float side : {-1.0f, 1.0f}) {
        if (roads.rng.uniform() < settings_.highway_branch_probability) {
          const float a2 = side * half_pi + deviation(settings_.branch_angle_deviation);
          made.push_back({tpos + rot(dir, a2) * hl, 0, RoadKind::Highway});
        }
      }
    }
  } else if (p_end > settings_.normal_branch_pop_threshold) {
    made.push_back({straight, 0, RoadKind::Normal});
  }
  if (p_end > settings_.normal_branch_pop_threshold) {
    for (const float side : {-1.0f, 1.0f}) {
      if (roads.rng.uniform() < settings_.normal_branch_probability) {
        const float a = side * half_pi + deviation(settings_.branch_angle_deviation);
        made.push_back({tpos + rot(dir, a) * nl, highway ? settings_.normal_branch_delay : 0u,
                        RoadKind::Normal});
      }
    }
  }
  for (const Made& m : made) {
    roads.queue.push_back({target, m.end, m.delay + taken.priority + 1u, m.kind});
    std::push_heap(roads.queue.begin(), roads.queue.end(), heap_after);
  }
}

// One proposal; false once the roads are finished.
bool NetworkGenerator::roads_step(stage::Roads& roads) {
  if (roads.queue.empty() || segments_.size() > settings_.segments) {
    finish_roads(roads.rng);
    return false;
  }
  std::pop_heap(roads.queue.begin(), roads.queue.end(), heap_after);
  const SegmentProposal p = roads.queue.back();
  roads.queue.pop_back();
  std::uint32_t target = 0;
  const ConstraintOutcome outcome = apply_local_constraints(p.source, p.end);
  if (std::holds_alternative<Rejected>(outcome)) return true;
  if (const auto* existing = std::get_if<ExistingNode>(&outcome)) {
    if (connected(p.source, existing->node)) return true;
    target = existing->node;
  } else {
    target = add_road_node(std::get<NewNode>(outcome).position);
  }
  const auto edge = static_cast<std::uint32_t>(segments_.size());
  segments_.push_back({p.source, target, p.kind});
  incident_[p.source].push_back(edge);
  if (target != p.source) incident_[target].push_back(edge);
  collision_.add({Segment{nodes_[p.source].position, nodes_[target].position},
                  kSegmentGroup,
                  {edge, kSegmentKind}});
  if (nodes_[target].position == p.end) grow_follow_ups(p, target, roads);
  return true;
}

void NetworkGenerator::finish_roads(Wyrand rng) {
  std::vector<std::uint32_t> left(nodes_.size());
  for (std::uint32_t i = 0; i < left.size(); ++i) left[i] = i;
  for (std::uint64_t k = 0; k < settings_.checkpoints && !left.empty(); ++k) {
    const auto i = rng.index_below(left.size());
    checkpoints_.push_back(nodes_[left[i]].position);
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
  }
  stage_ = stage::RoadsDone{};
}

std::optional<Vec2> NetworkGenerator::find_free_place(const Shape& shape, std::uint32_t filter,
                                                      std::optional<Vec2> preferred) {
  collision_.update();
  const Vec2 position = std::holds_alternative<Disc>(shape) ? std::get<Disc>(shape).centre
                        : std::holds_alternative<Box>(shape)
                            ? std::get<Box>(shape).centre
                            : (std::get<Segment>(shape).a + std::get<Segment>(shape).b) * 0.5f;
  const auto touching = collision_.intersecting(shape, filter);
  if (touching.empty()) return position;
  const auto projected = collision_.project_point(position, filter);
  if (!projected) return std::nullopt;
  const Vec2 v = projected->inside ? position - projected->point : projected->point - position;
  const float lv = length(v);
  if (!(lv > 1e-10f)) return std::nullopt;
  const Vec2 n = v * (1.0f / lv);
  Vec2 c = n;
  if (preferred) {
    const float ld = length(*preferred);
    if (ld > 1e-10f) {
      c = *preferred * (1.0f / ld);
      if (dot(n, c) < 0) c = c * -1.0f;
    }
  }
  const Vec2 start = position - c * 1000.0f;
  const Shape moved = shape_at(shape, start);
  std::optional<float> first;
  for (const ColliderHandle h : touching) {
    const auto t = sweep(moved, c, collision_.get(h)->shape);
    if (t && (!first || *t < *first)) first = t;
  }
  if (!first) return std::nullopt;
  const Vec2 placed = start + c * (*first - 0.1f);
  if (!collision_.intersecting(shape_at(shape, placed), filter).empty()) return std::nullopt;
  return placed;
}

void NetworkGenerator::place_objects(std::uint32_t edge, Wyrand& rng, bool trees) {
  const RoadSegment s = segments_[edge];
  for (int k = 0; k < 100;) {
    const bool flip = (rng.coin() & 0x80) != 0;
    const Vec2 a = nodes_[flip ? s.source : s.target].position;
    const Vec2 b = nodes_[flip ? s.target : s.source].position;
    const float u_model = rng.uniform(), u_along = rng.uniform();
    const float u_offset = trees ? rng.uniform() : 0.0f;
    const Vec2 d = b - a;
    const Vec2 n = normalize_or_zero(d);
    const Vec2 right{n.y, -n.x};
    const float theta = std::atan2(a.y - b.y, a.x - b.x);
    const float ct = std::cos(theta), st = std::sin(theta);
    // A draw of exactly 1.0 takes the last model.
    if (trees) {
      const char* mesh = kTreeModels[u_model < 0.5f ? 0 : 1];
      const Vec2 p = a + d * u_along + right * (u_offset * 6.0f + 4.0f);
      const auto placed =
          find_free_place(Disc{p, kTreeRadius}, kSegmentGroup | kObjectGroup, a - b);
      if (!placed) return;
      const float t = dot(b - a, *placed - a) / dot(b - a, b - a);
      if (!(t >= 0 && t <= 1)) return;
      collision_.add({Disc{*placed, kTreeRadius}, kObjectGroup, {}});
      trees_.push_back({mesh, *placed, ct, st, kTreeRadius});
    } else {
      const BuildingModel& m = u_model < 0.2f   ? kBuildingModels[0]
                               : u_model < 0.4f ? kBuildingModels[1]
                               : u_model < 0.7f ? kBuildingModels[2]
                                                : kBuildingModels[3];
      const Vec2 half{m.width / 2, m.depth / 2};
      const float setback = m.depth / 2 + 5.0f;
      const Vec2 p = a + d * u_along + right * setback;
      const auto placed =
          find_free_place(Box{p, half, ct, st}, kSegmentGroup | kObjectGroup, a - b);
      if (!placed) return;
      const float t = dot(b - a, *placed - a) / dot(b - a, b - a);
      if (!(t >= 0 && t <= 1)) return;
      collision_.add({Box{*placed, half, ct, st}, kObjectGroup, {}});
      buildings_.push_back(
          {m.mesh, *placed, ct, st, {m.width, m.depth}, {0.545f, 0.0f, 0.545f, 1.0f}, setback});
    }
    ++k;
  }
}

bool NetworkGenerator::place_along_edges(std::vector<std::uint32_t>& edges, Wyrand& rng, bool trees,
                                         std::chrono::steady_clock::time_point deadline) {
  while (!edges.empty()) {
    if (Clock::now() >= deadline) return false;
    const std::uint32_t e = edges.back();
    edges.pop_back();
    place_objects(e, rng, trees);
  }
  return true;
}

void NetworkGenerator::generate_city_network(std::uint64_t budget_ns) {
  const auto deadline = Clock::now() + std::chrono::nanoseconds(budget_ns);
  const auto all_edges = [&] {
    std::vector<std::uint32_t> edges(segments_.size());
    for (std::uint32_t i = 0; i < edges.size(); ++i)
      edges[i] = static_cast<std::uint32_t>(edges.size() - 1 - i);
    return edges;
  };
  while (Clock::now() < deadline) {
    if (std::holds_alternative<stage::Start>(stage_)) {
      start();
    } else if (auto* roads = std::get_if<stage::Roads>(&stage_)) {
      while (true) {
        if (segments_.size() % 8 == 0 && Clock::now() >= deadline) return;
        if (!roads_step(*roads)) break;
      }
    } else if (std::holds_alternative<stage::RoadsDone>(stage_)) {
      if (settings_.generate_buildings)
        stage_ = stage::Buildings{all_edges(), Wyrand{settings_.seed}};
      else
        stage_ = stage::BuildingsDone{};
    } else if (auto* b = std::get_if<stage::Buildings>(&stage_)) {
      if (!place_along_edges(b->edges, b->rng, false, deadline)) return;
      stage_ = stage::BuildingsDone{};
    } else if (std::holds_alternative<stage::BuildingsDone>(stage_)) {
      if (settings_.generate_trees)
        stage_ = stage::Trees{all_edges(), Wyrand{settings_.seed}};
      else
        stage_ = stage::Done{};
    } else if (auto* t = std::get_if<stage::Trees>(&stage_)) {
      if (!place_along_edges(t->edges, t->rng, true, deadline)) return;
      stage_ = stage::Done{};
    } else {
      return;
    }
  }
}

}  // namespace worldgen::citygen
