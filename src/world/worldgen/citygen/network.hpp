#pragma once
// The procedural city: a road network grown from one intersection by a queue of segment
// proposals checked against what exists, then buildings and trees placed beside the roads and
// checkpoints picked among the junctions. Runs in time slices so the panel stays responsive.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "world/worldgen/citygen/collision.hpp"
#include "world/worldgen/citygen/random.hpp"

namespace worldgen::citygen {

struct CurrentGeneratorConfig {
  std::uint64_t segments = 70;
  std::uint64_t checkpoints = 0;
  std::uint32_t seed = 2;
  std::uint32_t drones = 5;
  float branch_angle_deviation = 0.05235988f;
  float straight_angle_deviation = 0.2617994f;
  float minimum_intersection_deviation = 0.6981317f;
  float normal_segment_length = 100.0f;
  float highway_segment_length = 150.0f;
  float normal_branch_probability = 0.4f;
  float highway_branch_probability = 0.05f;
  float normal_branch_pop_threshold = 0.0f;
  float highway_branch_pop_threshold = 0.0f;
  std::uint32_t normal_branch_delay = 5;
  float max_snap_distance = 30.0f;
  bool generate_buildings = true;
  bool generate_trees = false;
  bool start_paused = false;
};

// Upper bounds that keep a generation and its script to a size a machine can handle.
inline constexpr std::uint64_t kMaxSegments = 100'000;
inline constexpr std::uint64_t kMaxCheckpoints = 100'000;
inline constexpr std::uint32_t kMaxDrones = 1'000;
inline constexpr float kMaxLength = 100'000.0f;  // metres

// The settings with counts and lengths clamped to the bounds above, or why they are refused
// (non-finite numbers, zero or negative segment lengths, a negative snap distance).
std::expected<CurrentGeneratorConfig, std::string> validate_config(
    const CurrentGeneratorConfig& config);

enum class RoadKind : std::uint8_t { Highway = 0, Normal = 1 };

struct RoadNode {
  Vec2 position;
};
struct RoadSegment {
  std::uint32_t source;
  std::uint32_t target;
  RoadKind kind;
};
struct SegmentProposal {
  std::uint32_t source;
  Vec2 end;
  std::uint32_t priority;
  RoadKind kind;
};

struct Srgba {
  float r, g, b, a;
};

struct BuildingPlacement {
  std::string mesh;
  Vec2 position;
  float cos = 1, sin = 0;
  Vec2 size;  // full width (along the road) and depth
  Srgba color{0.545f, 0.0f, 0.545f, 1.0f};
  float setback = 0;
};
struct TreePlacement {
  std::string mesh;
  Vec2 position;
  float cos = 1, sin = 0;
  float radius = 2.0f;
};

namespace stage {
struct Start {};
struct Roads {
  std::vector<SegmentProposal> queue;  // binary min-heap by priority
  SimplexNoise noise;
  Wyrand rng;
};
struct RoadsDone {};
struct Buildings {
  std::vector<std::uint32_t> edges;  // taken from the back
  Wyrand rng;
};
struct BuildingsDone {};
struct Trees {
  std::vector<std::uint32_t> edges;
  Wyrand rng;
};
struct Done {};
}  // namespace stage

using GenerationStage = std::variant<stage::Start, stage::Roads, stage::RoadsDone, stage::Buildings,
                                     stage::BuildingsDone, stage::Trees, stage::Done>;

struct NewNode {
  Vec2 position;
};
struct ExistingNode {
  std::uint32_t node;
  Vec2 position;
};
struct Rejected {};
using ConstraintOutcome = std::variant<NewNode, ExistingNode, Rejected>;

// Collider groups (membership bits) and user-data kinds.
inline constexpr std::uint32_t kNodeGroup = 1, kSegmentGroup = 2, kObjectGroup = 4;
inline constexpr std::uint64_t kNodeKind = 1, kSegmentKind = 2;

inline constexpr std::uint64_t kCreateBudgetNs = 12'500'000;
inline constexpr std::uint64_t kFrameBudgetNs = 50'000'000;

class NetworkGenerator {
 public:
  // An empty generator in stage Start with a copy of the settings (taken as given: callers
  // validate them first).
  explicit NetworkGenerator(const CurrentGeneratorConfig& settings = {});

  const CurrentGeneratorConfig& settings() const { return settings_; }
  const std::vector<RoadNode>& nodes() const { return nodes_; }
  const std::vector<RoadSegment>& segments() const { return segments_; }
  const std::vector<BuildingPlacement>& buildings() const { return buildings_; }
  const std::vector<TreePlacement>& trees() const { return trees_; }
  const std::vector<Vec2>& checkpoints() const { return checkpoints_; }
  const GenerationStage& stage() const { return stage_; }
  bool done() const { return std::holds_alternative<stage::Done>(stage_); }
  // Ends the generation at once, keeping what exists.
  void stop() { stage_ = stage::Done{}; }

  std::uint32_t add_road_node(Vec2 position);
  ConstraintOutcome apply_local_constraints(std::uint32_t source, Vec2 end);
  float population_at(Vec2 position) const;
  // Where `shape` (at its pose) fits clear of the colliders of `filter`, pushed along
  // `preferred` when given; none when no such place is found.
  std::optional<Vec2> find_free_place(const Shape& shape, std::uint32_t filter,
                                      std::optional<Vec2> preferred);
  // Runs stages until Done or until the budget has passed.
  void generate_city_network(std::uint64_t budget_ns);

 private:
  void start();
  bool roads_step(stage::Roads& roads);
  void grow_follow_ups(const SegmentProposal& taken, std::uint32_t target, stage::Roads& roads);
  void finish_roads(Wyrand rng);
  void place_objects(std::uint32_t edge, Wyrand& rng, bool trees);
  // Places beside the remaining edges; false when the deadline came first.
  bool place_along_edges(std::vector<std::uint32_t>& edges, Wyrand& rng, bool trees,
                         std::chrono::steady_clock::time_point deadline);
  bool connected(std::uint32_t a, std::uint32_t b) const;

  CurrentGeneratorConfig settings_;
  std::vector<RoadNode> nodes_;
  std::vector<RoadSegment> segments_;
  std::vector<std::vector<std::uint32_t>> incident_;  // edges touching each node
  std::vector<BuildingPlacement> buildings_;
  std::vector<TreePlacement> trees_;
  std::vector<Vec2> checkpoints_;
  CollisionWorld collision_;
  GenerationStage stage_;
};

// Footprints of the building models: mesh, full width, full depth.
struct BuildingModel {
  const char* mesh;
  float width, depth;
};
inline constexpr BuildingModel kBuildingModels[] = {
    {"buildings/building1.glb", 12.4346f, 35.438f},
    {"buildings/building2.glb", 9.65812f, 37.788f},
    {"buildings/building31.glb", 16.0061f, 23.2295f},
    {"buildings/building32.glb", 16.0061f, 23.2295f},
};
inline constexpr const char* kTreeModels[] = {"trees/tree_a.glb", "trees/tree_b.glb"};
inline constexpr float kTreeRadius = 2.0f;

}  // namespace worldgen::citygen
