#pragma once
// The road network: junctions (graph nodes at 2-D east-north positions) joined by road segments
// (graph edges) of two kinds, an index of junction positions, and the mesher that turns the
// graph into road pieces.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/render/mesh.hpp"
#include "world/worldgen/tessellate.hpp"

namespace worldgen::road_network {

using Vec2 = tess::Point;  // x east, y north, metres

enum class RoadType : std::uint8_t { Normal = 0, Highway = 1 };
std::string_view road_type_name(RoadType t);
float road_width(RoadType t);

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;

struct RoadEdge {
  NodeIndex source;
  NodeIndex target;
  RoadType type;
};

// A directed graph with 32-bit indices numbered in order of addition; each node keeps its
// outgoing and incoming edges in order of addition.
class RoadGraph {
 public:
  NodeIndex add_node(Vec2 position);
  EdgeIndex add_edge(NodeIndex source, NodeIndex target, RoadType type);
  std::size_t node_count() const { return positions_.size(); }
  std::size_t edge_count() const { return edges_.size(); }
  Vec2 position(NodeIndex n) const { return positions_[n]; }
  const RoadEdge& edge(EdgeIndex e) const { return edges_[e]; }
  // Outgoing edges, then incoming ones; a self-loop once.
  std::vector<EdgeIndex> incident(NodeIndex n) const;
  // An edge between a and b in either direction.
  bool connected(NodeIndex a, NodeIndex b) const;

 private:
  std::vector<Vec2> positions_;
  std::vector<RoadEdge> edges_;
  std::vector<std::vector<EdgeIndex>> out_, in_;
};

struct JunctionTooClose {
  Vec2 position;
  NodeIndex existing;
};
struct RoadExists {
  NodeIndex a, b;
};
struct RoadNetworkError {
  std::variant<JunctionTooClose, RoadExists> value;
  std::string message() const;
};

// "NodeIndex(3)" and "Vec2(12.5, -3.0)".
std::string node_index_text(NodeIndex n);
std::string vec2_text(Vec2 v);

// The resource.
class RoadNetwork {
 public:
  RoadNetwork();
  ~RoadNetwork();
  RoadNetwork(RoadNetwork&&) noexcept;
  RoadNetwork& operator=(RoadNetwork&&) noexcept;

  const RoadGraph& road_graph() const { return graph_; }
  // Changes with every road added (not with a refused one, which leaves the pieces as they
  // are) and differs between networks, so a redraw can tell that the network changed.
  std::uint64_t revision() const { return revision_; }
  // Differs between networks and stays with this one.
  std::uint64_t identity() const { return identity_; }

  // Joins two positions; an end snaps to a junction only at exactly its position, any other end
  // must lie at least 10 m from every junction.
  std::expected<void, RoadNetworkError> add_road(Vec2 src, Vec2 dst, bool highway);
  std::expected<NodeIndex, RoadNetworkError> add_junction(Vec2 position);
  std::optional<NodeIndex> junction_at(Vec2 position) const;

 private:
  struct Index;
  RoadGraph graph_;
  std::unique_ptr<Index> junctions_;
  std::uint64_t revision_;
  std::uint64_t identity_;
};

struct RoadPiece {
  // Positions in the world, UV 0 (asphalt) in `uvs`, and the markings coordinates (UV 1) in
  // the x and y of `colors`, which the markings shader reads.
  render::MeshData mesh;
  std::optional<RoadType> type;  // none for a junction polygon
};

std::vector<RoadPiece> mesh_road_network(const RoadNetwork& network);

// The pieces of one network kept up to date as roads are added: a change meshes again only the
// chains through the junctions the new roads touch and those chains' junction polygons, so its
// cost follows what it changes, not the size of the network. The pieces are those of
// mesh_road_network at every moment.
class RoadMesher {
 public:
  // A chain by its first edge, a junction polygon by its node.
  struct Key {
    bool junction = false;
    std::uint32_t index = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Change {
    std::vector<Key> removed;  // gone or replaced
    std::vector<std::pair<Key, std::shared_ptr<RoadPiece>>> added;
  };
  // Brings the pieces up to `network`: every piece again for another network, otherwise only
  // those its new roads change.
  Change update(const RoadNetwork& network);
  // Every piece, in the order of mesh_road_network.
  std::vector<RoadPiece> pieces() const;

 private:
  struct Chain {
    std::vector<EdgeIndex> edges;
    std::shared_ptr<RoadPiece> piece;
    // The junctions at its ends that got corners from it.
    std::vector<NodeIndex> corner_nodes;
  };
  struct Junction {
    // Two corners per chain end, by (chain, end): the order the mesher adds them in.
    std::map<std::pair<EdgeIndex, int>, std::pair<Vec2, Vec2>> corners;
    std::shared_ptr<RoadPiece> piece;
  };
  std::uint64_t identity_ = 0;
  std::size_t edges_ = 0;
  std::map<EdgeIndex, Chain> chains_;
  std::vector<EdgeIndex> chain_of_;  // each edge's chain
  std::map<NodeIndex, Junction> junctions_;
};

// The world position of a 2-D network point: (x, y) -> (-y, 0, -x).
render::Vec3 world_position(Vec2 p);

}  // namespace worldgen::road_network
