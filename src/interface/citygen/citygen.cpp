#include "interface/citygen/citygen.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <numbers>

#include "framework/fatal.hpp"
#include "framework/log.hpp"
#include "platform/states/states.hpp"
#include "vehicles/camera/pan_camera.hpp"
#include "world/worldmap/source.hpp"

namespace worldgen::citygen {

const std::string kGeneratedWorldScript = fmt::format(".{}.generated_world.lua", ::getpid());

using framework::Sys;
using framework::World;
using vastrel_sim::AppState;

namespace {

auto log() { return framework::logger("vastrel_sim::worldgen::citygen"); }

constexpr Srgba kNodeColor{0.282f, 0.239f, 0.545f, 1};
constexpr Srgba kHighwayColor{1, 1, 0, 1};
constexpr Srgba kNormalColor{128 / 255.0f, 128 / 255.0f, 128 / 255.0f, 1};
constexpr Srgba kSetbackColor{0, 0, 0.545f, 1};
constexpr Srgba kTreeColor{0, 128 / 255.0f, 0, 1};
constexpr Srgba kCheckpointColor{1, 0, 0, 1};
constexpr Srgba kDebugColor{0.498f, 1.0f, 0.831f, 1};

Vec2 turn(Vec2 v, float c, float s) { return {c * v.x - s * v.y, s * v.x + c * v.y}; }

// A rectangle's outline: corners (-, +), (+, +), (+, -), (-, -) and back.
void outline(CityGizmos& g, Vec2 centre, Vec2 half, float c, float s, Srgba color) {
  const Vec2 corners[] = {
      {-half.x, half.y}, {half.x, half.y}, {half.x, -half.y}, {-half.x, -half.y}};
  for (int i = 0; i < 4; ++i)
    g.line(centre + turn(corners[i], c, s), centre + turn(corners[(i + 1) % 4], c, s), color);
}

// A square with rounded corners, turned by 45 degrees.
void rounded_square(CityGizmos& g, Vec2 centre, float side, float radius, Srgba color) {
  const float c = std::cos(std::numbers::pi_v<float> / 4), s = c;
  const float h = side / 2, inner = h - radius;
  std::vector<Vec2> pts;
  const Vec2 corner_centres[] = {
      {inner, inner}, {-inner, inner}, {-inner, -inner}, {inner, -inner}};
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i <= 4; ++i) {
      const float a = (k + i / 4.0f) * std::numbers::pi_v<float> / 2;
      pts.push_back(corner_centres[k] + Vec2{std::cos(a), std::sin(a)} * radius);
    }
  }
  for (std::size_t i = 0; i < pts.size(); ++i)
    g.line(centre + turn(pts[i], c, s), centre + turn(pts[(i + 1) % pts.size()], c, s), color);
}

// The UI's primary context, when one exists and a frame is open in it.
ImGuiContext* primary_context() {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  return ctx && ctx->WithinFrameScope ? ctx : nullptr;
}

}  // namespace

void CityGizmos::circle(Vec2 centre, float radius, Srgba c, int segments) {
  for (int i = 0; i < segments; ++i) {
    const float a0 = 2 * std::numbers::pi_v<float> * i / segments;
    const float a1 = 2 * std::numbers::pi_v<float> * (i + 1) / segments;
    line(centre + Vec2{std::cos(a0), std::sin(a0)} * radius,
         centre + Vec2{std::cos(a1), std::sin(a1)} * radius, c);
  }
}

std::expected<NetworkGenerator, std::string> create_generator(
    const CurrentGeneratorConfig& config) {
  auto valid = validate_config(config);
  if (!valid) return std::unexpected(valid.error());
  NetworkGenerator generator(*valid);
  generator.generate_city_network(kCreateBudgetNs);
  return generator;
}

bool write_world_script(World& world, const std::string& path) {
  auto* res = world.get_resource<RoadNetworkResource>();
  if (!res) return false;
  const WorldScript script = build_world_script(res->generator);
  for (const auto& w : script.warnings) log()->warn("world script {}: {}", path, w);
  if (auto written = write_text_file(path, script.text); !written) {
    log()->error("{}", written.error());
    res->write_error = written.error();
    return false;
  }
  res->write_error.reset();
  res->saved_path = path;
  return true;
}

namespace {

// The run's generated script goes with the run; the panel's "write to file" keeps a copy.
void remove_generated_script_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    static std::string absolute;
    std::error_code ec;
    absolute = std::filesystem::absolute(kGeneratedWorldScript, ec).string();
    if (ec) return;
    std::atexit([] { ::unlink(absolute.c_str()); });
  });
}

}  // namespace

bool start_simulation(World& world) {
  if (!write_world_script(world, kGeneratedWorldScript)) return false;
  remove_generated_script_at_exit();
  world.insert_resource(vastrel_sim::ScriptPath{kGeneratedWorldScript});
  if (auto* next = world.get_resource<framework::NextState<AppState>>())
    next->set(AppState::Restart);
  return true;
}

void start_headless(World& world) {
  if (auto* res = world.get_resource<RoadNetworkResource>()) {
    while (!res->generator.done()) res->generator.generate_city_network(kFrameBudgetNs);
  }
  if (start_simulation(world)) return;
  // Nobody can retry from a panel: a city that cannot be written ends the run.
  log()->error("cannot start the generated city: {} was not written", kGeneratedWorldScript);
  world.send_event(framework::AppExit{1});
}

framework::SystemConfig headless_start_system() {
  return framework::system("citygen::start_headless", [](Sys& sys) {
    sys.commands().add([](World& w) { start_headless(w); });
  });
}

void regenerate(World& world) {
  auto* res = world.get_resource<RoadNetworkResource>();
  const auto* config = world.get_resource<CurrentGeneratorConfig>();
  if (!config) return;
  auto generator = create_generator(*config);
  if (!generator) {
    if (res) res->settings_error = generator.error();
    return;
  }
  world.insert_resource(
      RoadNetworkResource{std::move(*generator), std::nullopt, std::nullopt, std::nullopt});
  world.insert_resource(DebugState{});
}

std::optional<Vec2> cursor_ground_point(Sys& sys) {
  const auto* input = sys.get_resource<framework::Input>();
  const auto* viewport = sys.get_resource<camera::pan_camera::PanViewport>();
  if (!input || !viewport) return std::nullopt;
  std::optional<Vec2> point;
  sys.query<const UiCamera, const camera::pan_camera::PanCamera,
            const camera::pan_camera::OrthographicProjection>()
      .each([&](framework::Entity, const UiCamera&, const camera::pan_camera::PanCamera& cam,
                const camera::pan_camera::OrthographicProjection& p) {
        if (point) return;
        if (auto a = camera::pan_camera::cursor_anchor(cam, p.scale, float(input->cursor_x),
                                                       float(input->cursor_y), *viewport))
          point = Vec2{a->x, a->y};
      });
  return point;
}

void show_gizmos(Sys& sys) {
  auto& g = sys.world().init_resource<CityGizmos>();
  g.lines.clear();
  const auto* res = sys.get_resource<RoadNetworkResource>();
  if (!res) return;
  const NetworkGenerator& gen = res->generator;
  for (const RoadNode& n : gen.nodes()) g.circle(n.position, 5.0f, kNodeColor);
  for (const RoadSegment& s : gen.segments())
    g.line(gen.nodes()[s.source].position, gen.nodes()[s.target].position,
           s.kind == RoadKind::Highway ? kHighwayColor : kNormalColor);
  for (const BuildingPlacement& b : gen.buildings()) {
    outline(g, b.position, b.size * 0.5f, b.cos, b.sin, b.color);
    g.line(b.position, b.position + Vec2{b.sin, -b.cos} * b.setback, kSetbackColor);
  }
  for (const TreePlacement& t : gen.trees()) g.circle(t.position, t.radius, kTreeColor);
  for (const Vec2 c : gen.checkpoints()) {
    rounded_square(g, c, 7.0f, 0.7f, kCheckpointColor);
    rounded_square(g, c, 6.0f, 0.6f, kCheckpointColor);
    rounded_square(g, c, 5.0f, 0.5f, kCheckpointColor);
  }
}

void visual_debugging(Sys& sys) {
  const auto c = cursor_ground_point(sys);
  if (!c) return;
  auto* res = sys.get_resource<RoadNetworkResource>();
  auto* state = sys.get_resource<DebugState>();
  if (!res || !state) return;
  auto& g = sys.world().init_resource<CityGizmos>();
  NetworkGenerator& gen = res->generator;
  switch (state->tag) {
    case DebugState::Tag::Off:
      break;
    case DebugState::Tag::RaycastArmed:
      *state = {DebugState::Tag::Raycast, gen.add_road_node(*c)};
      break;
    case DebugState::Tag::Raycast: {
      if (state->node >= gen.nodes().size()) break;
      const auto outcome = gen.apply_local_constraints(state->node, *c);
      Vec2 end = *c;
      if (const auto* n = std::get_if<NewNode>(&outcome)) end = n->position;
      if (const auto* e = std::get_if<ExistingNode>(&outcome)) end = e->position;
      g.line(gen.nodes()[state->node].position, end, kDebugColor);
      break;
    }
    case DebugState::Tag::Placement: {
      const Vec2 half{10, 10};
      if (auto p = gen.find_free_place(Box{*c, half}, kSegmentGroup | kObjectGroup, std::nullopt))
        outline(g, *p, half, 1, 0, kDebugColor);
      break;
    }
  }
}

void generation_step(Sys& sys) {
  auto* res = sys.get_resource<RoadNetworkResource>();
  if (!res || res->generator.done()) return;
  res->generator.generate_city_network(kFrameBudgetNs);
  res->saved_path.reset();
}

namespace {

// A label and its widget side by side; the widgets line up in one column of a fixed width, so
// that the panel sizes itself to the longest label and no field is cut off or squashed.
void label(const char* text) {
  ImGui::TextUnformatted(text);
  ImGui::SameLine(ImGui::CalcTextSize("minimum intersection deviation:").x +
                  2 * ImGui::GetStyle().ItemSpacing.x);
  ImGui::SetNextItemWidth(110.0f);
}

bool drag_u64(const char* text, std::uint64_t& v) {
  label(text);
  const std::uint64_t lo = 0, hi = std::numeric_limits<std::uint64_t>::max();
  return ImGui::DragScalar((std::string("##") + text).c_str(), ImGuiDataType_U64, &v, 1.0f, &lo,
                           &hi);
}

bool drag_u32(const char* text, std::uint32_t& v) {
  label(text);
  const std::uint32_t lo = 0, hi = std::numeric_limits<std::uint32_t>::max();
  return ImGui::DragScalar((std::string("##") + text).c_str(), ImGuiDataType_U32, &v, 1.0f, &lo,
                           &hi);
}

bool drag_angle(const char* text, float& radians) {
  label(text);
  float degrees = radians * 180.0f / std::numbers::pi_v<float>;
  if (!ImGui::DragFloat((std::string("##") + text).c_str(), &degrees, 1.0f, 0, 0, "%.1f°"))
    return false;
  radians = degrees * std::numbers::pi_v<float> / 180.0f;
  return true;
}

bool drag_number(const char* text, float& v) {
  label(text);
  return ImGui::DragFloat((std::string("##") + text).c_str(), &v, 1.0f);
}

bool slider(const char* text, float& v) {
  label(text);
  return ImGui::SliderFloat((std::string("##") + text).c_str(), &v, 0.0f, 1.0f);
}

bool slow_checkbox(const char* text, bool& v) {
  const bool changed = ImGui::Checkbox(text, &v);
  ImGui::SameLine();
  ImGui::TextDisabled("(slow)");
  return changed;
}

const ImVec4 kErrorColor{1.0f, 0.35f, 0.35f, 1.0f};
const ImVec4 kWarningColor{1.0f, 0.8f, 0.3f, 1.0f};

}  // namespace

void ui(Sys& sys) {
  if (!primary_context()) return;
  auto* config = sys.get_resource<CurrentGeneratorConfig>();
  auto* res = sys.get_resource<RoadNetworkResource>();
  auto* debug = sys.get_resource<DebugState>();
  if (!config || !res || !debug) return;
  auto& settings = sys.local<UiSettings>();

  ImGui::Begin("###citygen_panel", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
  CurrentGeneratorConfig& c = *config;
  bool changed = false;
  changed |= drag_u32("seed:", c.seed);
  changed |= drag_u32("drones:", c.drones);
  changed |= drag_u64("segments:", c.segments);
  changed |= drag_u64("checkpoints:", c.checkpoints);
  changed |= slow_checkbox("generate buildings", c.generate_buildings);
  changed |= slow_checkbox("generate trees", c.generate_trees);
  changed |= drag_angle("branch angle deviation:", c.branch_angle_deviation);
  changed |= drag_angle("straight angle deviation:", c.straight_angle_deviation);
  changed |= drag_angle("minimum intersection deviation:", c.minimum_intersection_deviation);
  changed |= drag_number("normal segment length:", c.normal_segment_length);
  changed |= drag_number("highway segment length:", c.highway_segment_length);
  changed |= drag_number("max snap distance:", c.max_snap_distance);
  changed |= slider("normal branch probability:", c.normal_branch_probability);
  changed |= slider("highway branch probability:", c.highway_branch_probability);
  changed |= slider("normal branch pop threshold:", c.normal_branch_pop_threshold);
  changed |= slider("highway branch pop threshold:", c.highway_branch_pop_threshold);
  changed |= ImGui::Checkbox("start paused", &c.start_paused);

  // Settings are checked as they are typed: counts and lengths beyond their limits come back
  // clamped, and a refused value never reaches a generator.
  const auto valid = validate_config(c);
  if (!valid) {
    ImGui::TextColored(kErrorColor, "%s", valid.error().c_str());
  } else {
    c = *valid;
    if (c.max_snap_distance < kJunctionSpacing) {
      ImGui::PushStyleColor(ImGuiCol_Text, kWarningColor);
      ImGui::TextWrapped(
          "max snap distance below %.0f m: junctions may lie closer than the road network "
          "allows, and their roads fail when the script runs",
          kJunctionSpacing);
      ImGui::PopStyleColor();
    }
  }
  if (res->settings_error)
    ImGui::TextColored(kErrorColor, "not generated: %s", res->settings_error->c_str());

  if (res->generator.done()) {
    const bool clicked = ImGui::Button("generate");
    ImGui::SameLine();
    ImGui::Checkbox("auto", &settings.auto_generate);
    if (clicked || (settings.auto_generate && changed)) {
      if (valid) {
        sys.commands().add([](World& w) { regenerate(w); });
        *debug = DebugState{};
      }
    }
  } else {
    if (ImGui::Button("stop")) res->generator.stop();
    ImGui::SameLine();
    // A small spinner: an arc turning with time.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float r = ImGui::GetTextLineHeight() * 0.4f;
    const ImVec2 centre{pos.x + r + 2, pos.y + ImGui::GetTextLineHeight() * 0.5f + 2};
    const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
    draw->PathArcTo(centre, r, t, t + 4.5f, 16);
    draw->PathStroke(IM_COL32(96, 96, 96, 255), 0, 2.0f);
    ImGui::Dummy(ImVec2(2 * r + 4, ImGui::GetTextLineHeight()));
  }
  ImGui::Separator();

  if (ImGui::CollapsingHeader("save to file")) {
    std::array<char, 4096> buffer{};
    std::strncpy(buffer.data(), settings.file_name.c_str(), buffer.size() - 1);
    if (ImGui::InputText("##file_name", buffer.data(), buffer.size()))
      settings.file_name = buffer.data();
    if (ImGui::Button("write to file")) {
      sys.commands().add([path = settings.file_name](World& w) { write_world_script(w, path); });
    }
    if (res->saved_path) ImGui::Text("saved as %s", res->saved_path->c_str());
    if (res->write_error) ImGui::TextColored(kErrorColor, "%s", res->write_error->c_str());
    ImGui::TextDisabled("(?)");
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip(
          "Roads are written with highway = false: the script does not carry the road kind, "
          "so every road is laid as a normal road.");
  }
  if (ImGui::CollapsingHeader("debug tools")) {
    ImGui::TextUnformatted("mouse at");
    ImGui::SameLine();
    if (const auto p = cursor_ground_point(sys))
      ImGui::Text("x: %.2f, y: %.2f", p->x, p->y);
    else
      ImGui::TextUnformatted("n/a");
    if (ImGui::Button("test raycast")) *debug = {DebugState::Tag::RaycastArmed, 0};
    ImGui::SameLine();
    if (ImGui::Button("test placement")) *debug = {DebugState::Tag::Placement, 0};
  }
  ImGui::Separator();
  if (ImGui::Button("Start simulation")) sys.commands().add([](World& w) { start_simulation(w); });
  ImGui::End();
}

namespace {

void spawn_camera(Sys& sys) {
  camera::pan_camera::PanCamera cam;
  cam.zoom = 2.0f;  // a whole default city in view
  sys.commands().spawn(cam, camera::pan_camera::OrthographicProjection{2.0f},
                       framework::Transform{}, framework::GlobalTransform{}, UiCamera{});
}

void despawn_camera(Sys& sys) {
  for (const framework::Entity e : sys.query<const UiCamera>().entities())
    sys.commands().despawn_recursive(e);
  if (auto* g = sys.get_resource<CityGizmos>()) g->lines.clear();
}

}  // namespace

framework::Plugin citygen_plugin() {
  return {
      "vastrel_sim::worldgen::citygen::CityGenPlugin", [](framework::App& app) {
        using framework::system;
        const auto in_citygen = framework::in_state(AppState::CityGen);
        app.add_systems(framework::on_enter(AppState::CityGen),
                        system("citygen::spawn_camera", spawn_camera));
        app.add_systems(framework::on_exit(AppState::CityGen),
                        system("citygen::despawn_camera", despawn_camera));
        app.add_chain(framework::kUpdate,
                      {system("citygen::show_gizmos", show_gizmos).run_if(in_citygen),
                       system("citygen::ui", ui).run_if(in_citygen),
                       system("citygen::generation_step", generation_step).run_if(in_citygen),
                       system("citygen::visual_debugging", visual_debugging).run_if(in_citygen)});
        World& w = app.world();
        if (!w.contains_resource<DebugState>()) w.insert_resource(DebugState{});
        w.insert_resource(CurrentGeneratorConfig{});
        w.init_resource<CityGizmos>();
        auto generator = create_generator(CurrentGeneratorConfig{});
        if (!generator) framework::fatal("default city settings refused: " + generator.error());
        w.insert_resource(
            RoadNetworkResource{std::move(*generator), std::nullopt, std::nullopt, std::nullopt});
      }};
}

}  // namespace worldgen::citygen
