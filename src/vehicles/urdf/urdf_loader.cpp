#include "vehicles/urdf/urdf_loader.hpp"

#include <BulletDynamics/Featherstone/btMultiBody.h>
#include <BulletDynamics/Featherstone/btMultiBodyDynamicsWorld.h>
#include <BulletDynamics/Featherstone/btMultiBodyJointLimitConstraint.h>
#include <BulletDynamics/Featherstone/btMultiBodyJointMotor.h>
#include <BulletDynamics/Featherstone/btMultiBodyLinkCollider.h>
#include <btBulletDynamicsCommon.h>
#include <fmt/format.h>
#include <malloc.h>
#include <spdlog/spdlog.h>
#include <urdf_parser/urdf_parser.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>
#include <set>

#include "framework/log.hpp"
#include "framework/tasks.hpp"
#include "platform/meshes/mesh_cache.hpp"
#include "platform/meshes/mesh_import.hpp"
#include "platform/render/asset_path.hpp"
#include "platform/time/time.hpp"
#include "platform/utils/mesh3d.hpp"
#include "vehicles/urdf/description.hpp"
#include "vehicles/urdf/joint_drive.hpp"
#include "world/depth_camera/depth_camera.hpp"

namespace urdf_loader {

using framework::Entity;
using framework::Transform;
using framework::Vec3;
using framework::World;

namespace {

const char* kLog = "urdf_loader";

btVector3 bt(Vec3 v) { return {v.x, v.y, v.z}; }
btTransform bt(const Transform& t) {
  return btTransform(btQuaternion(t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w),
                     bt(t.translation));
}
Transform from_bt(const btTransform& t) {
  const btQuaternion q = t.getRotation();
  const btVector3& p = t.getOrigin();
  return Transform{{p.x(), p.y(), p.z()}, {q.x(), q.y(), q.z(), q.w()}, {1, 1, 1}};
}
Transform from_pose(const urdf::Pose& p) {
  return Transform{
      {float(p.position.x), float(p.position.y), float(p.position.z)},
      {float(p.rotation.x), float(p.rotation.y), float(p.rotation.z), float(p.rotation.w)},
      {1, 1, 1}};
}

// Description axes (x forward, y left, z up) to the simulator's (forward -Z, left -X, up +Y).
btQuaternion description_to_world() {
  btQuaternion q;
  btMatrix3x3(0, -1, 0, 0, 0, 1, -1, 0, 0).getRotation(q);
  return q;
}

std::expected<std::filesystem::path, std::string> resolve_mesh(const std::filesystem::path& root,
                                                               const std::string& mesh_dir,
                                                               const std::string& filename) {
  std::string rest = filename;
  constexpr std::string_view kPackage = "package://";
  if (rest.starts_with(kPackage)) {
    // The mesh folder stands for the package: its name is dropped.
    rest = rest.substr(kPackage.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return std::unexpected("mesh path has no file: " + filename);
    rest = rest.substr(slash + 1);
  } else if (rest.find("://") != std::string::npos) {
    return std::unexpected("mesh path scheme is not supported: " + filename);
  }
  auto dir = render::resolve_asset_path(root, mesh_dir);
  if (!dir) return std::unexpected(dir.error());
  auto path = render::resolve_asset_path(root, mesh_dir + "/" + rest);
  if (!path) return std::unexpected(path.error());
  const auto rel = path->lexically_relative(*dir);
  if (rel.empty() || *rel.begin() == "..")
    return std::unexpected("mesh path is outside the mesh folder: " + filename);
  return *path;
}

// The meshes of one description: each file is decoded once for the whole process (every link,
// visual, collider and robot that names it shares that mesh, whatever its scale), and the
// description counts what it places against the robot budgets.
struct MeshReader {
  using Read = std::expected<std::shared_ptr<const meshes::ImportedMesh>, std::string>;
  std::filesystem::path root;
  std::string mesh_dir;
  std::map<std::string, Read> read;  // by resolved file
  std::vector<UrdfAsset::File>* files = nullptr;
  std::size_t decoded_bytes = 0;  // of the distinct meshes it holds

  std::expected<std::pair<std::filesystem::path, Read>, std::string> file_mesh(
      const urdf::Mesh& m) {
    auto path = resolve_mesh(root, mesh_dir, m.filename);
    if (!path) return std::unexpected(path.error());
    if (auto it = read.find(path->string()); it != read.end()) return std::pair(*path, it->second);
    meshes::MeshBudget budget;
    budget.file_bytes = kMaxMeshBytes;
    budget.triangles = kMaxMeshTriangles;
    const auto stamp = meshes::file_stamp(*path);
    Read result = meshes::MeshCache::shared().read(root, *path, budget);
    if (result) {
      if (stamp && files) files->push_back({*path, *stamp});
      decoded_bytes += (*result)->mesh.byte_size();
      if (decoded_bytes > kMaxRobotMeshBytes)
        result = std::unexpected(fmt::format(
            "mesh file '{}': the description's decoded meshes take {} bytes, above the budget "
            "of {} bytes per robot",
            meshes::asset_name(root, *path), decoded_bytes, kMaxRobotMeshBytes));
    }
    read.emplace(path->string(), result);
    return std::pair(*path, result);
  }
  // The scale a file's mesh is drawn at; one that flattens it is refused as the flat mesh was.
  std::expected<Vec3, std::string> scale(const urdf::Mesh& m, const std::filesystem::path& file) {
    const Vec3 s{float(m.scale.x), float(m.scale.y), float(m.scale.z)};
    for (const float c : {s.x, s.y, s.z})
      if (!(std::isfinite(c) && c != 0))
        return std::unexpected(fmt::format("mesh file '{}': scale `{} {} {}` leaves its convex "
                                           "hull flat or empty",
                                           meshes::asset_name(root, file), m.scale.x, m.scale.y,
                                           m.scale.z));
    return s;
  }
  // The collision shape's points: the shared hull at this scale.
  std::expected<std::vector<Vec3>, std::string> hull(const urdf::Mesh& m) {
    auto in = file_mesh(m);
    if (!in) return std::unexpected(in.error());
    if (!in->second) return std::unexpected(in->second.error());
    auto s = scale(m, in->first);
    if (!s) return std::unexpected(s.error());
    std::vector<Vec3> points = (*in->second)->hull;
    for (Vec3& p : points) p = {p.x * s->x, p.y * s->y, p.z * s->z};
    return points;
  }
  // The visual's mesh, shared, and the scale its entity draws it at.
  std::expected<std::pair<std::shared_ptr<const render::MeshData>, Vec3>, std::string> mesh(
      const urdf::Mesh& m) {
    auto in = file_mesh(m);
    if (!in) return std::unexpected(in.error());
    if (!in->second) return std::unexpected(in->second.error());
    auto s = scale(m, in->first);
    if (!s) return std::unexpected(s.error());
    const auto& shared = *in->second;
    return std::pair(std::shared_ptr<const render::MeshData>(shared, &shared->mesh), *s);
  }
};

// A closed cylinder along z, centred on the origin.
render::MeshData make_cylinder(float radius, float length) {
  constexpr int kSides = 16;
  render::MeshData m;
  const float h = length / 2;
  auto add = [&](Vec3 p, Vec3 n) {
    m.positions.push_back({p.x, p.y, p.z});
    m.normals.push_back({n.x, n.y, n.z});
    return static_cast<std::uint32_t>(m.positions.size() - 1);
  };
  for (int k = 0; k < kSides; ++k) {
    const float a0 = 2 * 3.14159265f * k / kSides, a1 = 2 * 3.14159265f * (k + 1) / kSides;
    const Vec3 n0{std::cos(a0), std::sin(a0), 0}, n1{std::cos(a1), std::sin(a1), 0};
    const auto b0 = add({n0.x * radius, n0.y * radius, -h}, n0);
    const auto b1 = add({n1.x * radius, n1.y * radius, -h}, n1);
    const auto t0 = add({n0.x * radius, n0.y * radius, h}, n0);
    const auto t1 = add({n1.x * radius, n1.y * radius, h}, n1);
    m.indices.insert(m.indices.end(), {b0, b1, t1, b0, t1, t0});
    const auto c0 = add({0, 0, h}, {0, 0, 1}), c1 = add({0, 0, -h}, {0, 0, -1});
    const auto u0 = add({n0.x * radius, n0.y * radius, h}, {0, 0, 1});
    const auto u1 = add({n1.x * radius, n1.y * radius, h}, {0, 0, 1});
    const auto d0 = add({n0.x * radius, n0.y * radius, -h}, {0, 0, -1});
    const auto d1 = add({n1.x * radius, n1.y * radius, -h}, {0, 0, -1});
    m.indices.insert(m.indices.end(), {c0, u0, u1, c1, d1, d0});
  }
  return m;
}

// A visual's mesh and the scale it is drawn at.
std::expected<std::pair<std::shared_ptr<const render::MeshData>, Vec3>, std::string>
geometry_mesh(MeshReader& meshes, const urdf::Geometry& g) {
  auto made = [](render::MeshData m) {
    return std::pair(std::make_shared<const render::MeshData>(std::move(m)), Vec3{1, 1, 1});
  };
  switch (g.type) {
    case urdf::Geometry::BOX: {
      const auto& b = static_cast<const urdf::Box&>(g);
      return made(render::make_box({float(b.dim.x) / 2, float(b.dim.y) / 2, float(b.dim.z) / 2}));
    }
    case urdf::Geometry::SPHERE:
      return made(render::make_sphere(float(static_cast<const urdf::Sphere&>(g).radius)));
    case urdf::Geometry::CYLINDER: {
      const auto& c = static_cast<const urdf::Cylinder&>(g);
      return made(make_cylinder(float(c.radius), float(c.length)));
    }
    case urdf::Geometry::MESH:
      return meshes.mesh(static_cast<const urdf::Mesh&>(g));
  }
  return std::unexpected(std::string("unknown geometry"));
}

std::expected<LinkShape, std::string> make_shape(MeshReader& meshes, const urdf::Collision& c) {
  LinkShape s;
  s.pose = from_pose(c.origin);
  if (!c.geometry) return std::unexpected(std::string("collision without geometry"));
  switch (c.geometry->type) {
    case urdf::Geometry::BOX: {
      const auto& b = static_cast<const urdf::Box&>(*c.geometry);
      s.kind = LinkShape::Kind::Box;
      s.size = {float(b.dim.x), float(b.dim.y), float(b.dim.z)};
      break;
    }
    case urdf::Geometry::SPHERE:
      s.kind = LinkShape::Kind::Sphere;
      s.size = {float(static_cast<const urdf::Sphere&>(*c.geometry).radius), 0, 0};
      break;
    case urdf::Geometry::CYLINDER: {
      const auto& y = static_cast<const urdf::Cylinder&>(*c.geometry);
      s.kind = LinkShape::Kind::Cylinder;
      s.size = {float(y.radius), float(y.length), 0};
      break;
    }
    case urdf::Geometry::MESH: {
      auto hull = meshes.hull(static_cast<const urdf::Mesh&>(*c.geometry));
      if (!hull) return std::unexpected(hull.error());
      s.kind = LinkShape::Kind::Mesh;
      s.points = std::move(*hull);
      break;
    }
  }
  return s;
}

std::unique_ptr<btCollisionShape> bullet_shape(const LinkShape& s) {
  switch (s.kind) {
    case LinkShape::Kind::Box:
      return std::make_unique<btBoxShape>(bt(s.size) * 0.5f);
    case LinkShape::Kind::Sphere:
      return std::make_unique<btSphereShape>(s.size.x);
    case LinkShape::Kind::Cylinder:
      return std::make_unique<btCylinderShapeZ>(btVector3(s.size.x, s.size.x, s.size.y * 0.5f));
    case LinkShape::Kind::Mesh: {
      auto hull = std::make_unique<btConvexHullShape>();
      for (const Vec3& p : s.points) hull->addPoint(bt(p), false);
      // Bullet's default margin (4 cm) would lift small robots off their wheels.
      hull->setMargin(0.001f);
      hull->recalcLocalAabb();
      return hull;
    }
  }
  return nullptr;
}

// The inertia tensor of `in` (about the centre of mass, in the inertial frame turned by
// `rotation` from the link frame) as its principal moments and the principal axes' rotation in
// the link frame: Bullet takes a diagonal inertia in a frame of the link's own choosing.
void principal_axes(const urdf::Inertial& in, framework::Quat rotation, Vec3& moments,
                    framework::Quat& axes) {
  const btMatrix3x3 turn(btQuaternion(rotation.x, rotation.y, rotation.z, rotation.w));
  const btMatrix3x3 tensor(btScalar(in.ixx), btScalar(in.ixy), btScalar(in.ixz),  //
                           btScalar(in.ixy), btScalar(in.iyy), btScalar(in.iyz),  //
                           btScalar(in.ixz), btScalar(in.iyz), btScalar(in.izz));
  btMatrix3x3 diagonal = turn * tensor * turn.transpose();
  btMatrix3x3 principal;
  // Jacobi rotations until the off-diagonal terms vanish (a few sweeps for a 3x3 matrix).
  diagonal.diagonalize(principal, btScalar(1e-7), 64);
  moments = {float(diagonal[0][0]), float(diagonal[1][1]), float(diagonal[2][2])};
  btQuaternion q;
  principal.getRotation(q);
  q.normalize();
  axes = {float(q.x()), float(q.y()), float(q.z()), float(q.w())};
}

// The readers name the files they opened by where they lie on the server; a user knows them by
// their path in the asset folder.
std::string asset_relative(const std::filesystem::path& root, std::string message) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(root, ec);
  if (ec) return message;
  for (auto folder :
       {std::filesystem::weakly_canonical(absolute, ec), absolute.lexically_normal()}) {
    // The file system's root would take every separator away.
    if (ec || folder.empty() || folder == folder.root_path()) continue;
    std::string prefix = folder.string();
    if (!prefix.ends_with('/')) prefix += '/';
    for (auto at = message.find(prefix); at != std::string::npos; at = message.find(prefix, at))
      message.erase(at, prefix.size());
  }
  return message;
}

std::expected<UrdfHandle, std::string> read_description(const std::filesystem::path& root,
                                                        const std::string& urdf_path,
                                                        const std::string& mesh_dir) {
  auto file = render::resolve_asset_path(root, urdf_path);
  if (!file) return std::unexpected(file.error());
  auto asset = std::make_shared<UrdfAsset>();
  // Stamped before it is read: a rewrite meanwhile is read again at the next spawn.
  if (const auto stamp = meshes::file_stamp(*file)) asset->files.push_back({*file, *stamp});
  auto text = render::read_input_file(*file, kMaxUrdfBytes, "URDF file");
  if (!text) return std::unexpected(text.error());
  const std::string& xml = *text;
  auto fail = [&](const std::string& why) {
    return std::unexpected("URDF file " + urdf_path + ": " + why);
  };
  auto parsed = parse_description(xml);
  if (!parsed) return fail(parsed.error());
  const urdf::ModelInterfaceSharedPtr& model = (*parsed)->model;

  asset->name = model->getName();
  std::map<std::string, int> index;
  MeshReader meshes{root, mesh_dir, {}, &asset->files};
  std::size_t placed_triangles = 0;
  std::string error;
  // Parents before children, from the root; the queue is read from its head, never shifted.
  std::vector<urdf::LinkConstSharedPtr> pending{model->getRoot()};
  for (std::size_t head = 0; head < pending.size() && error.empty(); ++head) {
    const urdf::LinkConstSharedPtr link = pending[head];
    if (index.contains(link->name))
      return fail(fmt::format("link `{}` is reached twice", link->name));
    LinkSpec spec;
    spec.name = link->name;
    if (link->inertial) {
      const urdf::Inertial& in = *link->inertial;
      const Transform origin = from_pose(in.origin);
      spec.mass = float(in.mass);
      spec.com = origin.translation;
      principal_axes(in, origin.rotation, spec.inertia, spec.principal);
    }
    if (const auto& j = link->parent_joint) {
      const auto parent = link->getParent();
      const auto p = parent ? index.find(parent->name) : index.end();
      if (p == index.end())
        return fail(fmt::format("link `{}` comes before its parent", link->name));
      spec.parent = p->second;
      spec.joint = from_pose(j->parent_to_joint_origin_transform);
      spec.axis = {float(j->axis.x), float(j->axis.y), float(j->axis.z)};
      if (j->dynamics) {
        spec.damping = float(j->dynamics->damping);
        spec.friction = float(j->dynamics->friction);
      }
      if (j->limits) {
        spec.effort = float(j->limits->effort);
        spec.max_velocity = float(j->limits->velocity);
        spec.lower = float(j->limits->lower);
        spec.upper = float(j->limits->upper);
      }
      switch (j->type) {
        case urdf::Joint::REVOLUTE:
          spec.joint_kind = LinkSpec::Joint::Revolute;
          break;
        case urdf::Joint::CONTINUOUS:
          spec.joint_kind = LinkSpec::Joint::Continuous;
          break;
        case urdf::Joint::PRISMATIC:
          spec.joint_kind = LinkSpec::Joint::Prismatic;
          break;
        case urdf::Joint::FIXED:
          spec.joint_kind = LinkSpec::Joint::Fixed;
          break;
        default:
          error = "joint " + j->name + " has a type that is not supported (floating or planar)";
      }
    }
    for (const auto& c : link->collision_array) {
      auto s = make_shape(meshes, *c);
      if (!s) {
        error = s.error();
        break;
      }
      spec.shapes.push_back(std::move(*s));
    }
    for (const auto& v : link->visual_array) {
      if (!v->geometry || !error.empty()) continue;
      auto mesh = geometry_mesh(meshes, *v->geometry);
      if (!mesh) {
        error = mesh.error();
        break;
      }
      placed_triangles += mesh->first->triangle_count();
      if (placed_triangles > kMaxRobotTriangles) {
        std::string what = "a shape";
        if (v->geometry->type == urdf::Geometry::MESH)
          if (auto f = resolve_mesh(root, mesh_dir,
                                    static_cast<const urdf::Mesh&>(*v->geometry).filename))
            what = fmt::format("mesh file '{}'", meshes::asset_name(root, *f));
        error = fmt::format(
            "link `{}` shows {}: the description places {} triangles, above the budget of {} "
            "triangles per robot",
            link->name, what, placed_triangles, kMaxRobotTriangles);
        break;
      }
      LinkVisual visual{from_pose(v->origin), std::move(mesh->first), {0.6f, 0.6f, 0.6f, 1.0f},
                        mesh->second};
      if (v->material) {
        const auto& c = v->material->color;
        visual.color = render::Color::srgb(c.r, c.g, c.b, c.a);
      }
      spec.visuals.push_back(std::move(visual));
    }
    index[spec.name] = static_cast<int>(asset->links.size());
    asset->links.push_back(std::move(spec));
    for (const auto& child : link->child_links) pending.push_back(child);
  }
  if (!error.empty()) return fail(error);

  // A file that says which joints its actuators drive (ROS's `<transmission>` elements, one
  // `<joint>` each) leaves the joints they do not name free; a file without any drives them all.
  const pugi::xml_node robot = (*parsed)->doc.child("robot");
  std::set<std::string> transmitted;
  const bool transmissions = bool(robot.child("transmission"));
  for (const auto& t : robot.children("transmission"))
    for (const auto& j : t.children("joint")) transmitted.insert(j.attribute("name").as_string());
  // Movable joints in file order (the parser keeps them by name only).
  for (const auto& j : robot.children("joint")) {
    const auto joint = model->getJoint(j.attribute("name").as_string());
    if (!joint || joint->type == urdf::Joint::FIXED) continue;
    const auto link = index.find(joint->child_link_name);
    if (link == index.end()) return fail(fmt::format("joint `{}` has no child link", joint->name));
    if (transmissions && !transmitted.contains(joint->name))
      asset->links[link->second].driven = false;
    asset->joint_links.push_back(link->second);
    asset->joint_names.push_back(joint->name);
  }
  if (asset->joint_links.size() > kMaxMovableJoints)
    return fail(fmt::format("{} movable joints, above the budget of {} movable joints",
                            asset->joint_links.size(), kMaxMovableJoints));
  return UrdfHandle(std::move(asset));
}

}  // namespace

std::expected<UrdfHandle, std::string> load_description(const std::filesystem::path& root,
                                                        const std::string& urdf_path,
                                                        const std::string& mesh_dir) {
  // Memory a description can make its reading take fails that description, never the process.
  try {
    auto loaded = read_description(root, urdf_path, mesh_dir);
    if (!loaded) return std::unexpected(asset_relative(root, std::move(loaded.error())));
    return loaded;
  } catch (const std::bad_alloc&) {
    return std::unexpected("URDF file " + urdf_path + ": ran out of memory while reading it");
  }
}

bool UrdfAsset::unchanged_on_disk() const {
  for (const File& f : files) {
    const auto now = meshes::file_stamp(f.path);
    if (!now || !(*now == f.stamp)) return false;
  }
  return true;
}

namespace {
// A description whose files changed on disk is read again; robots made from it keep theirs.
void forget_if_changed(UrdfAssets& assets, const std::pair<std::string, std::string>& k) {
  const auto it = assets.loaded.find(k);
  if (it != assets.loaded.end() && !it->second->unchanged_on_disk()) assets.loaded.erase(it);
}
}  // namespace

bool UrdfAssets::contains(const UrdfHandle& h) const {
  for (const auto& [k, v] : loaded)
    if (v == h) return true;
  return false;
}

// A movable joint's servo. Commanded speeds are integrated into a target position that the
// motor follows with the joint's effort: a joint commanded to stand still holds its angle instead
// of creeping under gravity, and a moving one keeps its speed without losing ground. A joint held
// back or pushed away (a load above its effort, a limit, an obstacle) drags its target along,
// so it yields with the motor braking at full effort and stays where it comes to rest, and
// does not spring back or forward when let go.
struct JointDrive {
  int link = 0;  // Bullet's link index
  float effort = 0, max_velocity = 0, damping = 0;
  bool limited = false;
  float lower = 0, upper = 0;
  float velocity = 0;  // commanded
  float target = 0;    // where the joint should be at the start of the next step
  JointRows* rows = nullptr;
};

// A robot's physics objects; removed from the world when dropped.
struct RobotBody {
  btMultiBodyDynamicsWorld* world = nullptr;
  physics::BodyRegistry* registry = nullptr;  // where the colliders are known by the robot
  std::unique_ptr<btMultiBody> body;
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<btMultiBodyLinkCollider>> colliders;
  // What the joint constraints are solved with: the first collider, or for a robot without
  // any an object that nothing meets (no groups, no shape, no entity).
  std::unique_ptr<btCollisionShape> anchor_shape;
  std::unique_ptr<btMultiBodyLinkCollider> anchor;
  std::vector<JointDrive> drives;  // per movable joint
  // Motors, limits and friction, in the order they join the world.
  std::vector<std::unique_ptr<btMultiBodyConstraint>> constraints;
  physics::CollisionGroups groups;
  // The context that owns it, while its join is pending (followed wherever the context moves).
  std::weak_ptr<physics::PhysicsContext* const> context;
  // Per link: the frame Bullet moves (centre of mass, principal axes) in the link's frame.
  std::vector<btTransform> frames;
  // Each step's forward pass: its buffers and every link's frame in the world.
  btAlignedObjectArray<btQuaternion> kinematics_rotations;
  btAlignedObjectArray<btVector3> kinematics_offsets;
  std::vector<btTransform> link_worlds;

  ~RobotBody() {
    if (const auto ctx = context.lock()) (*ctx)->cancel_join(this);
    for (auto& c : constraints) world->removeMultiBodyConstraint(c.get());
    if (anchor) world->removeCollisionObject(anchor.get());
    for (auto& c : colliders) {
      world->removeCollisionObject(c.get());
      if (registry) registry->remove(*c);
    }
    if (body) world->removeMultiBody(body.get());
  }
};

const UrdfRobots::Robot* UrdfRobots::find(Entity e) const {
  const auto it = robots.find(physics::body_key(e));
  return it == robots.end() ? nullptr : &it->second;
}

namespace {

// The frame Bullet moves for a link, in the link's frame: its centre of mass, turned to its
// principal axes of inertia.
btTransform body_frame(const LinkSpec& l) {
  const auto& q = l.principal;
  return btTransform(btQuaternion(q.x, q.y, q.z, q.w), bt(l.com));
}

// The effort of a driven joint whose file gives 0 or none (N m or N).
constexpr float kDefaultEffort = 10.0f;

std::shared_ptr<RobotBody> build(physics::PhysicsContext& ctx, const UrdfAsset& asset,
                                 const Transform& root, physics::CollisionGroups groups, float dt) {
  auto rb = std::make_shared<RobotBody>();
  rb->world = &ctx.multibody_world();
  const LinkSpec& base = asset.links.front();
  const int n = static_cast<int>(asset.links.size()) - 1;
  const bool fixed_base = base.mass <= 0;
  auto inertia = [](const LinkSpec& l) {
    const btVector3 i = bt(l.inertia);
    return i.length2() > 0 ? i : btVector3(1e-4f, 1e-4f, 1e-4f);
  };
  // Bullet needs a mass on every moving link.
  auto mass = [](const LinkSpec& l) { return l.mass > 0 ? l.mass : 1e-3f; };
  rb->body = std::make_unique<btMultiBody>(n, fixed_base ? 0.0f : base.mass,
                                           fixed_base ? btVector3(0, 0, 0) : inertia(base),
                                           fixed_base, false);
  btMultiBody& mb = *rb->body;
  // No drag but what the file asks for (Bullet damps every multibody by default).
  mb.setLinearDamping(0);
  mb.setAngularDamping(0);
  for (const LinkSpec& l : asset.links) rb->frames.push_back(body_frame(l));
  btTransform base_pose = bt(root);
  base_pose.setRotation(base_pose.getRotation() * description_to_world());
  mb.setBaseWorldTransform(base_pose * rb->frames[0]);
  for (int i = 1; i <= n; ++i) {
    const LinkSpec& l = asset.links[i];
    const btTransform& parent = rb->frames[l.parent];
    const btTransform& own = rb->frames[i];
    const btTransform joint = bt(l.joint);
    // This link's Bullet frame in its parent's, at joint position 0, and the offsets each way
    // from the joint's pivot (the link's origin), in the frame each one is given in.
    const btQuaternion to_this =
        (parent.getRotation().inverse() * joint.getRotation() * own.getRotation()).inverse();
    const btVector3 pivot = parent.inverse()(joint.getOrigin());
    const btVector3 com = quatRotate(own.getRotation().inverse(), own.getOrigin());
    const btVector3 axis = quatRotate(own.getRotation().inverse(), bt(l.axis).normalized());
    const int p = l.parent - 1;
    switch (l.joint_kind) {
      case LinkSpec::Joint::Fixed:
        mb.setupFixed(i - 1, mass(l), inertia(l), p, to_this, pivot, com, true);
        break;
      case LinkSpec::Joint::Revolute:
      case LinkSpec::Joint::Continuous:
        mb.setupRevolute(i - 1, mass(l), inertia(l), p, to_this, axis, pivot, com, true);
        break;
      case LinkSpec::Joint::Prismatic:
        mb.setupPrismatic(i - 1, mass(l), inertia(l), p, to_this, axis, pivot, com, true);
        break;
    }
  }
  mb.setCanSleep(false);
  mb.setHasSelfCollision(false);
  mb.finalizeMultiDof();

  // Colliders: each link's shapes, placed in the link's Bullet frame.
  for (int i = 0; i <= n; ++i) {
    const LinkSpec& l = asset.links[i];
    if (l.shapes.empty()) continue;
    auto compound = std::make_unique<btCompoundShape>();
    const btTransform to_body = rb->frames[i].inverse();
    for (const LinkShape& s : l.shapes) {
      auto shape = bullet_shape(s);
      compound->addChildShape(to_body * bt(s.pose), shape.get());
      rb->shapes.push_back(std::move(shape));
    }
    auto col = std::make_unique<btMultiBodyLinkCollider>(&mb, i - 1);
    col->setCollisionShape(compound.get());
    col->setFriction(1.0f);
    rb->shapes.push_back(std::move(compound));
    if (i == 0)
      mb.setBaseCollider(col.get());
    else
      mb.getLink(i - 1).m_collider = col.get();
    rb->colliders.push_back(std::move(col));
  }
  btAlignedObjectArray<btQuaternion> q;
  btAlignedObjectArray<btVector3> m;
  mb.forwardKinematics(q, m);
  mb.updateCollisionObjectWorldTransforms(q, m);
  rb->groups = groups;

  const btCollisionObject* anchor = nullptr;
  if (rb->colliders.empty()) {
    rb->anchor_shape = std::make_unique<btEmptyShape>();
    rb->anchor = std::make_unique<btMultiBodyLinkCollider>(&mb, -1);
    rb->anchor->setCollisionShape(rb->anchor_shape.get());
    rb->anchor->setActivationState(DISABLE_DEACTIVATION);
    anchor = rb->anchor.get();
  } else {
    anchor = rb->colliders.front().get();
  }
  for (const int link : asset.joint_links) {
    const LinkSpec& l = asset.links[link];
    JointDrive d;
    d.link = link - 1;
    // A file's effort of 0 (or none) is a placeholder in many descriptions.
    d.effort = l.effort > 0 ? l.effort : kDefaultEffort;
    d.max_velocity = l.max_velocity > 0 ? l.max_velocity : 0.0f;
    d.damping = l.damping;
    d.limited = l.joint_kind != LinkSpec::Joint::Continuous && l.lower < l.upper;
    d.lower = l.lower;
    d.upper = l.upper;
    auto rows = std::make_unique<JointRows>(&mb, d.link, anchor);
    rows->motor = l.driven;
    rows->effort = d.effort;
    rows->max_velocity = d.max_velocity;
    d.rows = rows.get();
    rb->constraints.push_back(std::move(rows));
    rb->drives.push_back(d);
    if (d.limited)
      rb->constraints.push_back(std::make_unique<Islanded<btMultiBodyJointLimitConstraint>>(
          anchor, &mb, d.link, l.lower, l.upper));
  }
  // Joint friction: a torque up to the file's value against any motion, beside the motor.
  for (const int link : asset.joint_links) {
    const LinkSpec& l = asset.links[link];
    if (l.friction <= 0) continue;
    rb->constraints.push_back(std::make_unique<Islanded<btMultiBodyJointMotor>>(
        anchor, &mb, link - 1, 0.0f, l.friction * dt));
  }
  return rb;
}

// How far a joint pushed past its motor's effort may lead or trail its servo target (radians or
// metres): the target follows a joint that yields, so the joint comes to rest where its motor
// stops it and does not spring back, nor forward when let go.
constexpr float kYield = 0.001f;

// Before a step: each joint's motor asks for the speed that takes the joint from where it is to
// where its target will be after the step, the commanded speed once the joint is on target; the
// target then advances by the commanded speed, so a command acts from the step after it. A joint
// whose motor gave its whole effort in the last step drags its target along. The file's joint
// damping acts against the joint's speed.
void drive(RobotBody& rb, float dt) {
  btMultiBody& mb = *rb.body;
  for (JointDrive& d : rb.drives) {
    const float q = mb.getJointPos(d.link);
    float from = d.target;
    if (!d.rows->motor || d.rows->saturated())
      from = std::clamp(from, q - kYield, q + kYield);
    float to = from + d.velocity * dt;
    if (d.limited) to = std::clamp(to, d.lower, d.upper);
    d.rows->velocity = (to - q) / dt;
    d.target = to;
    if (d.damping > 0) mb.addJointTorque(d.link, -d.damping * mb.getJointVel(d.link));
  }
}

// Every link's frame in the world, in the description's axes, from one forward pass over the
// links (asking Bullet link by link walks each one's chain back to the base).
// Kept in the robot's buffers, so a step allocates nothing.
const std::vector<btTransform>& link_worlds(RobotBody& rb, const UrdfAsset& asset) {
  btMultiBody& mb = *rb.body;
  mb.forwardKinematics(rb.kinematics_rotations, rb.kinematics_offsets);
  std::vector<btTransform>& out = rb.link_worlds;
  out.resize(asset.links.size());
  out[0] = mb.getBaseWorldTransform() * rb.frames[0].inverse();
  for (std::size_t link = 1; link < asset.links.size(); ++link)
    out[link] = mb.getLink(int(link) - 1).m_cachedWorldTransform * rb.frames[link].inverse();
  return out;
}

// One link's frame in the world, in the description's axes.
btTransform link_world(const RobotBody& rb, std::size_t link) {
  const btMultiBody& mb = *rb.body;
  if (link == 0) return mb.getBaseWorldTransform() * rb.frames[0].inverse();
  const int i = static_cast<int>(link) - 1;
  const btTransform com(mb.localFrameToWorld(i, btMatrix3x3::getIdentity()),
                        mb.localPosToWorld(i, btVector3(0, 0, 0)));
  return com * rb.frames[link].inverse();
}

// A link's pose relative to the robot's entity, from the links' world frames.
Transform link_local(const std::vector<btTransform>& worlds, std::size_t link) {
  const btTransform to_entity = btTransform(description_to_world()) * worlds[0].inverse();
  return from_bt(to_entity * worlds[link]);
}

Entity spawn_visual(World& w, Entity parent, Transform pose, const LinkVisual& v) {
  // The mesh is the file's one decoded copy, shared and never written; its scale is the entity's.
  pose.scale = {pose.scale.x * v.scale.x, pose.scale.y * v.scale.y, pose.scale.z * v.scale.z};
  utils::MaterialAsset material;
  render::StandardMaterial m;
  m.base_color = v.color;
  m.blend = v.color.a < 1.0f;
  material.material = m;
  const Entity e = w.spawn_with(
      pose, framework::Visibility::Inherited,
      utils::Mesh3d{std::const_pointer_cast<render::MeshData>(v.mesh)},
      utils::MeshMaterial3d{std::make_shared<const utils::MaterialAsset>(std::move(material))});
  w.set_parent(e, parent);
  depth_camera::ensure_depth_copy(w, e);
  return e;
}

// Entities for the links after the base and for every visual, below the robot's entity.
void spawn_link_entities(World& w, Entity robot, RobotBody& rb, const UrdfAsset& asset,
                         UrdfRobots::Robot& out) {
  for (const LinkVisual& v : asset.links[0].visuals) {
    const Transform pose = from_bt(btTransform(description_to_world()) * bt(v.pose));
    out.base_visuals.push_back(spawn_visual(w, robot, pose, v));
  }
  const auto& worlds = link_worlds(rb, asset);
  for (std::size_t i = 1; i < asset.links.size(); ++i) {
    const Entity link = w.spawn_with(link_local(worlds, i), framework::Visibility::Inherited,
                                     framework::Name{asset.links[i].name});
    w.set_parent(link, robot);
    for (const LinkVisual& v : asset.links[i].visuals) spawn_visual(w, link, v.pose, v);
    out.links.push_back(link);
  }
}

// The base link's frame in the simulator's axes (the entity's pose).
Transform base_pose(const RobotBody& rb) {
  btTransform t = rb.body->getBaseWorldTransform() * rb.frames[0].inverse();
  t.setRotation(t.getRotation() * description_to_world().inverse());
  return from_bt(t);
}

}  // namespace

std::expected<UrdfHandle, std::string> load_asset(framework::World& world,
                                                  const std::string& urdf_path,
                                                  const std::string& mesh_dir) {
  auto& assets = world.init_resource<UrdfAssets>();
  const auto k = std::pair(urdf_path, mesh_dir);
  forget_if_changed(assets, k);
  if (auto it = assets.loaded.find(k); it != assets.loaded.end()) return it->second;
  auto loaded =
      load_description(world.init_resource<UrdfLoaderSettings>().asset_root, urdf_path, mesh_dir);
  if (loaded) assets.loaded.emplace(k, *loaded);
  return loaded;
}

namespace {

using Loaded = std::expected<UrdfHandle, std::string>;

// Descriptions being read on the task pool, each with the requests that wait for it: a large
// mesh takes seconds to import, and the main thread serves on meanwhile.
struct UrdfReads {
  struct Read {
    framework::Task<Loaded> task;
    std::vector<UrdfLoadRequest> waiting;
  };
  std::map<std::pair<std::string, std::string>, Read> reads;
};

void answer(framework::Sys& s, const UrdfLoadRequest& r, const Loaded& loaded) {
  if (!loaded) {
    framework::logger(kLog)->error("cannot load URDF robot: {}", loaded.error());
    s.send_event(UrdfLoadFailed{r.marker, loaded.error()});
    return;
  }
  const UrdfHandle& handle = *loaded;
  s.send_event(UrdfLoadComplete{handle->name, handle, r.marker});
}

void handle_load_requests(framework::Sys& s) {
  auto& w = s.world();
  auto& assets = w.init_resource<UrdfAssets>();
  auto& reads = w.init_resource<UrdfReads>();
  auto* pool = w.get_resource<std::shared_ptr<framework::TaskPool>>();
  std::vector<UrdfLoadRequest> requests;
  s.read_events<UrdfLoadRequest>([&](const UrdfLoadRequest& r) { requests.push_back(r); });
  for (const auto& r : requests) {
    const auto k = std::pair(r.urdf_path, r.mesh_dir);
    forget_if_changed(assets, k);
    const auto cached = assets.loaded.find(k);
    if (cached == assets.loaded.end() && (!pool || !*pool)) {
      answer(s, r, load_asset(w, r.urdf_path, r.mesh_dir));
      continue;
    }
    auto [read, fresh] = reads.reads.try_emplace(k);
    read->second.waiting.push_back(r);
    if (!fresh) continue;
    if (cached != assets.loaded.end()) {
      read->second.task = framework::Task<Loaded>::ready(cached->second);
    } else {
      read->second.task = framework::Task<Loaded>::spawn(
          **pool, [root = w.init_resource<UrdfLoaderSettings>().asset_root, k] {
            return load_description(root, k.first, k.second);
          });
    }
  }
  for (auto it = reads.reads.begin(); it != reads.reads.end();) {
    auto done = it->second.task.poll();
    if (!done) {
      ++it;
      continue;
    }
    // Read meanwhile by a caller that could not wait: every robot shares that one.
    if (*done) done = assets.loaded.emplace(it->first, **done).first->second;
    for (const auto& r : it->second.waiting) answer(s, r, *done);
    it = reads.reads.erase(it);
  }
}

void handle_spawn_requests(framework::Sys& s) {
  auto& robots = s.resource<UrdfRobots>();
  auto* ctx = s.get_resource<physics::PhysicsContext>();
  const float dt = s.get_resource<physics::TimestepMode>() ? s.resource<physics::TimestepMode>().dt
                                                           : physics::TimestepMode{}.dt;
  std::vector<UrdfSpawnRequest> requests;
  s.read_events<UrdfSpawnRequest>([&](const UrdfSpawnRequest& r) { requests.push_back(r); });
  for (const auto& r : requests) {
    if (!r.handle || !s.world().alive(r.entity)) continue;
    if (!ctx) {
      framework::logger(kLog)->error("cannot spawn URDF robot {}: no physics world", r.text);
      continue;
    }
    const auto* t = s.world().get<Transform>(r.entity);
    const physics::CollisionGroups groups = r.groups;
    auto body = build(*ctx, *r.handle, t ? *t : Transform{}, groups, dt);
    // Every link's collider belongs to the robot's entity.
    body->registry = &ctx->registry();
    for (auto& c : body->colliders) body->registry->add(r.entity, *c);
    ctx->attach(physics::body_key(r.entity), body);
    body->context = ctx->handle();
    ctx->join(r.entity, body.get(), [rb = body.get()](World&) {
      rb->context.reset();
      btMultiBodyDynamicsWorld& world = *rb->world;
      world.addMultiBody(rb->body.get());
      for (auto& c : rb->colliders)
        world.addCollisionObject(c.get(), static_cast<int>(rb->groups.memberships),
                                 static_cast<int>(rb->groups.filters));
      if (rb->anchor) world.addCollisionObject(rb->anchor.get(), 0, 0);
      for (auto& c : rb->constraints) world.addMultiBodyConstraint(c.get());
    });
    UrdfRobots::Robot robot{r.handle, groups, body, {}, {}};
    spawn_link_entities(s.world(), r.entity, *body, *r.handle, robot);
    robots.robots[physics::body_key(r.entity)] = std::move(robot);
  }
}

void handle_motor_commands(framework::Sys& s) {
  auto& robots = s.resource<UrdfRobots>();
  s.read_events<UrdfMotorCommand>([&](const UrdfMotorCommand& c) {
    const auto it = robots.robots.find(physics::body_key(c.entity));
    if (it == robots.robots.end() || it->second.handle != c.handle) return;
    const auto body = it->second.body.lock();
    if (!body) return;
    auto& drives = body->drives;
    for (std::size_t i = 0; i < drives.size() && i < c.velocities.size(); ++i) {
      const float vmax = drives[i].max_velocity;
      const float v = std::isfinite(c.velocities[i]) ? c.velocities[i] : 0.0f;
      drives[i].velocity = vmax > 0 ? std::clamp(v, -vmax, vmax) : v;
    }
  });
}

// Descriptions (with their meshes) that nothing uses any more are dropped once their last robot
// has gone, and the allocator hands the freed pages back to the system: a large mesh would
// otherwise stay for the whole session.
void release_unused_assets(World& w) {
  auto* assets = w.get_resource<UrdfAssets>();
  if (!assets) return;
  bool freed = false;
  for (auto it = assets->loaded.begin(); it != assets->loaded.end();) {
    if (it->second.use_count() > 1) {
      ++it;
      continue;
    }
    it = assets->loaded.erase(it);
    freed = true;
  }
  if (freed) malloc_trim(0);
}

// Robots whose entity is gone leave the physics world.
void remove_despawned(framework::Sys& s) {
  auto& robots = s.resource<UrdfRobots>();
  auto* ctx = s.get_resource<physics::PhysicsContext>();
  bool removed = false;
  for (auto it = robots.robots.begin(); it != robots.robots.end();) {
    const Entity e = physics::entity_of_key(it->first);
    if (s.world().alive(e)) {
      ++it;
      continue;
    }
    if (ctx) ctx->detach(it->first);
    for (const Entity l : it->second.links) s.world().despawn_recursive(l);
    for (const Entity v : it->second.base_visuals) s.world().despawn_recursive(v);
    it = robots.robots.erase(it);
    removed = true;
  }
  if (removed) release_unused_assets(s.world());
}

void drive_joints(framework::Sys& s) {
  const auto* mode = s.get_resource<physics::TimestepMode>();
  const float dt = mode ? mode->dt : physics::TimestepMode{}.dt;
  for (auto& [k, r] : s.resource<UrdfRobots>().robots)
    if (const auto body = r.body.lock()) drive(*body, dt);
}

void write_back(framework::Sys& s) {
  for (auto& [k, r] : s.resource<UrdfRobots>().robots) {
    const Entity e = physics::entity_of_key(k);
    auto* t = s.world().get_mut<Transform>(e);
    const auto body = r.body.lock();
    if (!t || !body) continue;
    const Transform p = base_pose(*body);
    t->translation = p.translation;
    t->rotation = p.rotation;
    if (r.links.empty()) continue;
    const auto& worlds = link_worlds(*body, *r.handle);
    for (std::size_t i = 0; i < r.links.size(); ++i)
      if (auto* lt = s.world().get_mut<Transform>(r.links[i])) *lt = link_local(worlds, i + 1);
  }
}

}  // namespace

std::optional<Transform> link_pose(World& world, Entity robot, std::size_t link) {
  const auto* robots = world.get_resource<UrdfRobots>();
  const auto* r = robots ? robots->find(robot) : nullptr;
  const auto body = r ? r->body.lock() : nullptr;
  if (!body || link >= r->handle->links.size()) return std::nullopt;
  btTransform t = link_world(*body, link);
  t.setRotation(t.getRotation() * description_to_world().inverse());
  return from_bt(t);
}

namespace {
const btMultiBody* joint_body(World& world, Entity robot, std::size_t joint, int& link,
                              std::shared_ptr<RobotBody>& keep) {
  const auto* robots = world.get_resource<UrdfRobots>();
  const auto* r = robots ? robots->find(robot) : nullptr;
  keep = r ? r->body.lock() : nullptr;
  if (!keep || joint >= r->handle->joint_links.size()) return nullptr;
  link = r->handle->joint_links[joint] - 1;
  return keep->body.get();
}
}  // namespace

std::optional<float> joint_velocity(World& world, Entity robot, std::size_t joint) {
  int link = 0;
  std::shared_ptr<RobotBody> keep;
  const btMultiBody* mb = joint_body(world, robot, joint, link, keep);
  return mb ? std::optional<float>(mb->getJointVel(link)) : std::nullopt;
}

std::optional<float> joint_position(World& world, Entity robot, std::size_t joint) {
  int link = 0;
  std::shared_ptr<RobotBody> keep;
  const btMultiBody* mb = joint_body(world, robot, joint, link, keep);
  return mb ? std::optional<float>(mb->getJointPos(link)) : std::nullopt;
}

std::optional<BaseMotion> base_motion(const World& world, Entity robot) {
  const auto* robots = world.get_resource<UrdfRobots>();
  const auto* r = robots ? robots->find(robot) : nullptr;
  const auto body = r ? r->body.lock() : nullptr;
  if (!body) return std::nullopt;
  const btMultiBody& mb = *body->body;
  // Bullet moves the base's centre of mass; the robot's position is the base link's origin.
  const btVector3 omega = mb.getBaseOmega();
  const btTransform com = mb.getBaseWorldTransform();
  const btVector3 origin = (com * body->frames[0].inverse()).getOrigin();
  const btVector3 v = mb.getBaseVel() + omega.cross(origin - com.getOrigin());
  return BaseMotion{{v.x(), v.y(), v.z()}, {omega.x(), omega.y(), omega.z()}};
}

framework::Plugin urdf_asset_loader_plugin() {
  return {"UrdfAssetLoaderPlugin", [](framework::App& app) {
            app.world().init_resource<UrdfAssets>();
            app.world().init_resource<UrdfLoaderSettings>();
          }};
}

framework::Plugin urdf_robot_loader_plugin() {
  return {
      "UrdfRobotLoaderPlugin", [](framework::App& app) {
        app.world().init_resource<UrdfRobots>();
        app.world().init_resource<UrdfAssets>();
        app.world().init_resource<UrdfLoaderSettings>();
        app.add_event<UrdfLoadRequest>();
        app.add_event<UrdfLoadComplete>();
        app.add_event<UrdfLoadFailed>();
        app.add_event<UrdfSpawnRequest>();
        app.add_event<UrdfMotorCommand>();
        // After the update schedule has sent this frame's requests and commands.
        app.add_chain(
            framework::kLast,
            {framework::system("urdf_loader::handle_load_requests", handle_load_requests),
             framework::system("urdf_loader::handle_spawn_requests", handle_spawn_requests),
             framework::system("urdf_loader::handle_motor_commands", handle_motor_commands),
             framework::system("urdf_loader::remove_despawned", remove_despawned)});
        app.add_systems(
            vastrel_sim::time::kPhysicsSchedule,
            framework::system("urdf_loader::drive_joints", drive_joints).in_set(physics::kSyncSet));
        app.add_systems(vastrel_sim::time::kPhysicsSchedule,
                        framework::system("urdf_loader::write_back", write_back)
                            .in_set(physics::kWritebackSet));
      }};
}

}  // namespace urdf_loader
