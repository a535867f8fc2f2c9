#pragma once
// The URDF robot loader: reads robot descriptions (urdfdom) with their meshes (assimp: STL,
// COLLADA, OBJ), builds each robot as one multibody in the physics world with a velocity motor
// on every movable joint, and keeps the robot's base pose on its entity. Descriptions are
// assets shared by every robot made from them; robots are keyed by their entity.
//
// The description's frame (x forward, y left, z up) is turned into the simulator's axes
// (forward -Z, left -X, up +Y) once, at the robot's root.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "platform/meshes/mesh_cache.hpp"
#include "platform/physics/physics.hpp"
#include "platform/render/mesh.hpp"
#include "platform/render/scene.hpp"

namespace urdf_loader {

// One collision shape of a link, placed in the link's own frame. Meshes become the convex
// hull of their vertices (scaled).
struct LinkShape {
  enum class Kind { Box, Sphere, Cylinder, Mesh } kind = Kind::Box;
  framework::Transform pose;
  framework::Vec3 size;  // box: full sizes; sphere: radius in x; cylinder: radius, length
  std::vector<framework::Vec3> points;
};

// What a link shows: a mesh in the link's frame with its colour.
struct LinkVisual {
  framework::Transform pose;
  std::shared_ptr<const render::MeshData> mesh;
  render::Color color{0.6f, 0.6f, 0.6f, 1.0f};
  framework::Vec3 scale{1, 1, 1};  // the mesh file's scale, drawn by the visual's entity
};

struct LinkSpec {
  std::string name;
  int parent = -1;  // index into links; -1 for the base
  float mass = 0;
  framework::Vec3 inertia;     // principal moments about the centre of mass
  framework::Vec3 com;         // centre of mass in the link frame
  framework::Quat principal;   // principal axes of inertia in the link frame
  framework::Transform joint;  // joint frame (= this link's frame) in the parent's frame
  enum class Joint { Fixed, Revolute, Continuous, Prismatic } joint_kind = Joint::Fixed;
  framework::Vec3 axis{1, 0, 0};
  float effort = 0;            // as the file gives it; 0 when it gives none
  bool driven = true;          // false: no motor (the file's transmissions leave it out)
  float max_velocity = 0;      // 0: no limit
  float damping = 0;           // joint torque (force) per unit of joint speed
  float friction = 0;          // joint torque (force) that static loads must exceed
  float lower = 0, upper = 0;  // position limits of revolute and prismatic joints
  std::vector<LinkShape> shapes;
  std::vector<LinkVisual> visuals;
};

// A loaded description. Links are in tree order (parents first), the base first.
struct UrdfAsset {
  std::string name;
  std::vector<LinkSpec> links;
  // Movable joints in the order of the description: the link index each one moves.
  std::vector<int> joint_links;
  std::vector<std::string> joint_names;
  std::size_t joint_count() const { return joint_links.size(); }
  // The files it was read from, as they were: a changed one makes the next spawn read it again.
  struct File {
    std::filesystem::path path;
    meshes::FileStamp stamp;
  };
  std::vector<File> files;
  bool unchanged_on_disk() const;
};
// Two handles are equal when they refer to the same asset.
using UrdfHandle = std::shared_ptr<const UrdfAsset>;

// Loaded descriptions, by canonical file and mesh folder.
struct UrdfAssets {
  std::map<std::pair<std::string, std::string>, UrdfHandle> loaded;
  bool contains(const UrdfHandle& h) const;
};

// Where descriptions and meshes may come from: paths are resolved below this folder.
struct UrdfLoaderSettings {
  std::filesystem::path asset_root = "assets";
};

// Exchange with the simulator.
struct UrdfLoadRequest {
  std::string urdf_path;
  std::string mesh_dir;
  std::uint32_t marker = 0;
};
struct UrdfLoadComplete {
  std::string text;  // the robot's name
  UrdfHandle handle;
  std::optional<std::uint32_t> marker;
};
// A description that could not be read; spawning stops here.
struct UrdfLoadFailed {
  std::uint32_t marker = 0;
  std::string message;
};
// Builds the robot with `entity` as its base link, its links' colliders in `groups`.
struct UrdfSpawnRequest {
  std::string text;
  UrdfHandle handle;
  framework::Entity entity;
  physics::CollisionGroups groups;
};
// Target velocities of the movable joints of the robot on `entity`.
struct UrdfMotorCommand {
  UrdfHandle handle;
  framework::Entity entity;
  std::vector<float> velocities;
};

// Reads a description and its meshes (no physics objects yet).
std::expected<UrdfHandle, std::string> load_description(const std::filesystem::path& asset_root,
                                                        const std::string& urdf_path,
                                                        const std::string& mesh_dir);

// The description in the asset store, read now (with its meshes) when it is not there yet.
std::expected<UrdfHandle, std::string> load_asset(framework::World& world,
                                                  const std::string& urdf_path,
                                                  const std::string& mesh_dir);

// The spawned robots: one multibody each, owned by the physics context (so it goes before the
// world it lives in).
struct UrdfRobots {
  struct Robot {
    UrdfHandle handle;
    physics::CollisionGroups groups;
    std::weak_ptr<struct RobotBody> body;
    // Entities below the robot's: one per link after the base (by link index - 1), and the
    // base link's visuals.
    std::vector<framework::Entity> links;
    std::vector<framework::Entity> base_visuals;
  };
  std::map<std::uint64_t, Robot> robots;  // by entity
  std::size_t size() const { return robots.size(); }
  const Robot* find(framework::Entity e) const;
};

// World pose of a spawned robot's link (in the simulator's axes), if there is one.
std::optional<framework::Transform> link_pose(framework::World& world, framework::Entity robot,
                                              std::size_t link);
// Current velocity and position of a movable joint (radians or metres, per second).
std::optional<float> joint_velocity(framework::World& world, framework::Entity robot,
                                    std::size_t joint);
std::optional<float> joint_position(framework::World& world, framework::Entity robot,
                                    std::size_t joint);

// The base link's motion in the world (simulator axes): the velocity of its frame's origin (the
// robot's position) and its angular velocity, if `robot` is a spawned robot.
struct BaseMotion {
  framework::Vec3 velocity;
  framework::Vec3 angular_velocity;
};
std::optional<BaseMotion> base_motion(const framework::World& world, framework::Entity robot);

// The robot loader (requests, spawns, motors, removal) and the description asset loader.
framework::Plugin urdf_robot_loader_plugin();
framework::Plugin urdf_asset_loader_plugin();

}  // namespace urdf_loader
