#include "vehicles/urdf/description.hpp"

#include <fmt/format.h>
#include <urdf_parser/urdf_parser.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "platform/render/nesting.hpp"

namespace urdf_loader {

namespace {

// Numbers of a description: finite and within what a robot can be, so that a typo cannot turn
// the robot's pose into NaN. The first bad field is kept, with its name.
struct NumberCheck {
  std::string error;
  void range(double v, double lo, double hi, const std::string& field) {
    if (!error.empty()) return;
    if (!std::isfinite(v))
      error = fmt::format("{} is not a finite number", field);
    else if (v < lo || v > hi)
      error = fmt::format("{} {} is out of range [{}, {}]", field, v, lo, hi);
  }
  void vector(const urdf::Vector3& v, double limit, const std::string& field) {
    range(v.x, -limit, limit, field + " x");
    range(v.y, -limit, limit, field + " y");
    range(v.z, -limit, limit, field + " z");
  }
  void pose(const urdf::Pose& p, const std::string& field) {
    vector(p.position, kMaxLength, field + " xyz");
    const auto& r = p.rotation;
    const double norm = r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w;
    if (error.empty() && !(std::isfinite(norm) && norm > 0.25 && norm < 4))
      error = fmt::format("{} rotation is not a finite rotation", field);
  }
  void geometry(const urdf::Geometry& g, const std::string& field) {
    switch (g.type) {
      case urdf::Geometry::BOX:
        vector(static_cast<const urdf::Box&>(g).dim, kMaxLength, field + " box size");
        break;
      case urdf::Geometry::SPHERE:
        range(static_cast<const urdf::Sphere&>(g).radius, 0, kMaxLength, field + " sphere radius");
        break;
      case urdf::Geometry::CYLINDER: {
        const auto& c = static_cast<const urdf::Cylinder&>(g);
        range(c.radius, 0, kMaxLength, field + " cylinder radius");
        range(c.length, 0, kMaxLength, field + " cylinder length");
        break;
      }
      case urdf::Geometry::MESH:
        vector(static_cast<const urdf::Mesh&>(g).scale, kMaxLength, field + " mesh scale");
        break;
    }
  }
};

void check_link(NumberCheck& check, const urdf::Link& link) {
  const std::string name = fmt::format("link `{}`", link.name);
  if (const auto& i = link.inertial) {
    check.range(i->mass, 0, kMaxMass, name + " inertial mass");
    check.pose(i->origin, name + " inertial origin");
    for (auto [v, field] : {std::pair{i->ixx, "ixx"}, {i->iyy, "iyy"}, {i->izz, "izz"}})
      check.range(v, 0, kMaxInertia, fmt::format("{} inertia {}", name, field));
    for (auto [v, field] : {std::pair{i->ixy, "ixy"}, {i->ixz, "ixz"}, {i->iyz, "iyz"}})
      check.range(v, -kMaxInertia, kMaxInertia, fmt::format("{} inertia {}", name, field));
  }
  for (const auto& c : link.collision_array) {
    check.pose(c->origin, name + " collision origin");
    if (c->geometry) check.geometry(*c->geometry, name + " collision");
  }
  for (const auto& v : link.visual_array) {
    check.pose(v->origin, name + " visual origin");
    if (v->geometry) check.geometry(*v->geometry, name + " visual");
    if (v->material) {
      const auto& c = v->material->color;
      for (auto [x, field] : {std::pair{c.r, "r"}, {c.g, "g"}, {c.b, "b"}, {c.a, "a"}})
        check.range(x, 0, 1, fmt::format("{} material color {}", name, field));
    }
  }
}

void check_joint(NumberCheck& check, const urdf::Joint& j) {
  const std::string name = fmt::format("joint `{}`", j.name);
  check.pose(j.parent_to_joint_origin_transform, name + " origin");
  // The parser reads no axis for fixed and floating joints (it stays zero there).
  if (j.type != urdf::Joint::FIXED && j.type != urdf::Joint::FLOATING) {
    check.vector(j.axis, 1e6, name + " axis");
    const double length = std::sqrt(j.axis.x * j.axis.x + j.axis.y * j.axis.y + j.axis.z * j.axis.z);
    if (check.error.empty() && !(length > 1e-9))
      check.error = fmt::format("{} axis `{} {} {}` has zero length, so it gives no direction",
                                name, j.axis.x, j.axis.y, j.axis.z);
  }
  if (const auto& l = j.limits) {
    check.range(l->lower, -kMaxLength, kMaxLength, name + " limit lower");
    check.range(l->upper, -kMaxLength, kMaxLength, name + " limit upper");
    check.range(l->effort, 0, kMaxEffort, name + " limit effort");
    check.range(l->velocity, 0, kMaxEffort, name + " limit velocity");
  }
  if (const auto& d = j.dynamics) {
    check.range(d->damping, 0, kMaxEffort, name + " dynamics damping");
    check.range(d->friction, 0, kMaxEffort, name + " dynamics friction");
  }
}

// The numbers as the file writes them: the parser reads some unreadable ones (`nan`, `1.0.0`)
// as 0 with a console message, so the text is checked first.
std::expected<void, std::string> check_number_text(const pugi::xml_node& node, const char* attr,
                                                   std::size_t count, const std::string& field) {
  const pugi::xml_attribute a = node.attribute(attr);
  if (!a) return {};
  const char* text = a.value();
  const char* p = text;
  for (std::size_t i = 0; i < count; ++i) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p || !std::isfinite(v))
      return std::unexpected(fmt::format("{} `{}` is not a finite number", field, text));
    p = end;
  }
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  if (*p) return std::unexpected(fmt::format("{} `{}` is not a finite number", field, text));
  return {};
}

std::expected<void, std::string> check_numbers_text(const pugi::xml_node& robot) {
  struct Attr {
    const char* path;  // child element below the link or joint
    const char* attr;
    std::size_t count;
  };
  static const Attr link_attrs[] = {
      {"inertial/mass", "value", 1},       {"inertial/origin", "xyz", 3},
      {"inertial/origin", "rpy", 3},       {"inertial/inertia", "ixx", 1},
      {"inertial/inertia", "ixy", 1},      {"inertial/inertia", "ixz", 1},
      {"inertial/inertia", "iyy", 1},      {"inertial/inertia", "iyz", 1},
      {"inertial/inertia", "izz", 1}};
  static const Attr shape_attrs[] = {{"origin", "xyz", 3},          {"origin", "rpy", 3},
                                     {"geometry/box", "size", 3},   {"geometry/sphere", "radius", 1},
                                     {"geometry/cylinder", "radius", 1},
                                     {"geometry/cylinder", "length", 1},
                                     {"geometry/mesh", "scale", 3}};
  static const Attr joint_attrs[] = {
      {"origin", "xyz", 3},     {"origin", "rpy", 3},       {"axis", "xyz", 3},
      {"limit", "lower", 1},    {"limit", "upper", 1},      {"limit", "effort", 1},
      {"limit", "velocity", 1}, {"dynamics", "damping", 1}, {"dynamics", "friction", 1}};
  auto field = [](const std::string& owner, const Attr& a) {
    std::string path = a.path;
    std::replace(path.begin(), path.end(), '/', ' ');
    return fmt::format("{} {} {}", owner, path, a.attr);
  };
  for (const auto& l : robot.children("link")) {
    const std::string owner = fmt::format("link `{}`", l.attribute("name").as_string());
    for (const auto& a : link_attrs)
      if (auto ok = check_number_text(l.first_element_by_path(a.path), a.attr, a.count, field(owner, a)); !ok)
        return ok;
    for (const char* kind : {"collision", "visual"})
      for (const auto& c : l.children(kind))
        for (const auto& a : shape_attrs)
          if (auto ok = check_number_text(c.first_element_by_path(a.path), a.attr, a.count,
                                          field(owner + " " + kind, a));
              !ok)
            return ok;
  }
  for (const auto& j : robot.children("joint")) {
    const std::string owner = fmt::format("joint `{}`", j.attribute("name").as_string());
    for (const auto& a : joint_attrs)
      if (auto ok = check_number_text(j.first_element_by_path(a.path), a.attr, a.count, field(owner, a)); !ok)
        return ok;
  }
  return {};
}

// "`a`, `b`, `c` and 4 more" for messages about sets of links.
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  const std::size_t shown = std::min<std::size_t>(names.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  if (names.size() > shown) out += fmt::format(" and {} more", names.size() - shown);
  return out;
}

// The link tree as the file writes it, checked before the parser builds its own: one parent per
// link, no joint from a link to itself, one root, every link reachable from it. The parser
// accepts some of these and then hands out a tree that is not one.
std::expected<void, std::string> check_tree(const pugi::xml_node& robot) {
  std::map<std::string, std::string> parent_joint;  // child link -> joint
  std::set<std::string> links;
  std::vector<std::string> order;
  for (const auto& l : robot.children("link")) {
    const std::string name = l.attribute("name").as_string();
    if (!links.insert(name).second) return std::unexpected(fmt::format("link `{}` is defined twice", name));
    order.push_back(name);
  }
  if (links.empty())
    return std::unexpected(
        std::string("the robot has no links: a description needs at least one `<link>`"));
  if (links.size() > kMaxLinks)
    return std::unexpected(
        fmt::format("{} links, above the budget of {} links", links.size(), kMaxLinks));
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& j : robot.children("joint")) {
    const std::string name = j.attribute("name").as_string();
    const std::string parent = j.child("parent").attribute("link").as_string();
    const std::string child = j.child("child").attribute("link").as_string();
    for (const auto& [role, link] : {std::pair{"parent", parent}, {"child", child}})
      if (!links.contains(link))
        return std::unexpected(
            fmt::format("joint `{}` names {} link `{}`, which is not defined", name, role, link));
    if (parent == child)
      return std::unexpected(
          fmt::format("joint `{}` has link `{}` as both parent and child", name, child));
    auto [it, fresh] = parent_joint.emplace(child, name);
    if (!fresh)
      return std::unexpected(fmt::format("link `{}` is the child of both joint `{}` and joint `{}`",
                                         child, it->second, name));
    children[parent].push_back(child);
  }
  std::vector<std::string> roots;
  for (const auto& l : order)
    if (!parent_joint.contains(l)) roots.push_back(l);
  if (roots.empty()) return std::unexpected(std::string("the joints form a cycle: every link has a parent"));
  if (roots.size() > 1)
    return std::unexpected(fmt::format("more than one root link: {}", name_list(roots)));
  std::set<std::string> reached{roots[0]};
  std::vector<std::string> stack{roots[0]};
  while (!stack.empty()) {
    const std::string l = std::move(stack.back());
    stack.pop_back();
    for (const auto& c : children[l])
      if (reached.insert(c).second) stack.push_back(c);
  }
  if (reached.size() != links.size()) {
    std::vector<std::string> cycle;
    for (const auto& l : order)
      if (!reached.contains(l)) cycle.push_back(l);
    return std::unexpected(fmt::format("the joints of links {} form a cycle", name_list(cycle)));
  }
  return {};
}

}  // namespace

ParsedDescription::~ParsedDescription() {
  if (!model) return;
  for (auto& [name, link] : model->links_)
    if (link) link->child_links.clear();
}

std::expected<std::unique_ptr<ParsedDescription>, std::string> parse_description(
    const std::string& xml) {
  // Both XML readers behind this recurse on nesting or may: bound it before either sees the text.
  if (auto nesting = render::check_xml_nesting(xml); !nesting)
    return std::unexpected(nesting.error());
  auto out = std::make_unique<ParsedDescription>();
  if (!out->doc.load_buffer(xml.data(), xml.size()) || !out->doc.child("robot"))
    return std::unexpected(std::string("not a valid robot description"));
  if (auto tree = check_tree(out->doc.child("robot")); !tree) return std::unexpected(tree.error());
  if (auto numbers = check_numbers_text(out->doc.child("robot")); !numbers)
    return std::unexpected(numbers.error());
  out->model = urdf::parseURDF(xml);
  if (!out->model || !out->model->getRoot())
    return std::unexpected(std::string("not a valid robot description"));
  NumberCheck check;
  for (const auto& [name, joint] : out->model->joints_)
    if (joint) check_joint(check, *joint);
  for (const auto& [name, link] : out->model->links_)
    if (link) check_link(check, *link);
  if (!check.error.empty()) return std::unexpected(check.error);
  return out;
}

}  // namespace urdf_loader
