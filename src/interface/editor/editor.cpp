#include "interface/editor/editor.hpp"

#include "framework/log.hpp"
#include "interface/editor/assets.hpp"
#include "interface/editor/crumbs.hpp"
#include "interface/editor/highlight.hpp"
#include "interface/editor/place.hpp"
#include "interface/editor/transform.hpp"
#include "platform/gizmos/gizmos.hpp"
#include "platform/gizmos/transform_gizmo.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/picking/mesh_picking.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "vehicles/camera/orbit_camera.hpp"

namespace editor {

using framework::NextState;
using framework::State;
using framework::World;

std::string_view operation_label(Operation op) {
  switch (op) {
    case Operation::Select:
      return "Select";
    case Operation::Transform:
      return "Move";
    case Operation::Place:
      return "Place";
  }
  return "Select";
}

Micros virtual_micros(const World& world) {
  const auto* t = world.get_resource<framework::Time<framework::Virtual>>();
  if (!t) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t->elapsed()).count();
  return us > 0 ? static_cast<Micros>(us) : 0;
}

void Selection::set(Sys& sys, Entity entity) {
  World& w = sys.world();
  if (const auto* op = w.get_resource<State<Operation>>(); op && op->current != Operation::Select)
    return;
  const auto* handles = w.get_resource<OneShotSystems>();
  if (!handles) return;
  const auto* input = w.get_resource<framework::Input>();
  const bool add = input && input->key_down[kKeyControlLeft];
  // Errors of these runs are dropped: a vanished entity simply selects nothing.
  if (!add) w.run_system(handles->clear);
  w.run_system_with(handles->push, entity);
}

void Selection::push(Sys& sys, Entity entity) {
  World& w = sys.world();
  for (Entity e : picking::ancestry(w, entity)) {
    if (w.has<Editable>(e) || w.has<AssetPrototype>(e)) {
      w.insert(e, Selection{});
      return;
    }
  }
}

void Selection::clear(Sys& sys) {
  World& w = sys.world();
  const auto selected = sys.query<const Selection>().entities();
  for (Entity e : selected) {
    w.remove<Selection>(e);
    w.remove<gizmos::GizmoTarget>(e);
  }
}

void setup(Sys& sys) {
  sys.commands().add([](World& w) {
    OneShotSystems h;
    h.clear = w.register_system("editor::Selection::clear", Selection::clear);
    h.push = w.register_system_with<Entity>("editor::Selection::push", Selection::push);
    h.set = w.register_system_with<Entity>("editor::Selection::set", Selection::set);
    h.try_paste = w.register_system_with<framework::Vec3>("editor::Selection::try_paste",
                                                          Selection::try_paste);
    h.paste = w.register_system_with<framework::Vec3>("editor::Selection::paste", Selection::paste);
    h.preview_move_to =
        w.register_system_with<framework::Vec3>("editor::Preview::move_to", preview_move_to);
    // Switching vehicles in the follow camera selects the new one.
    w.insert_resource(camera::SelectOnSwitch{h.set});
    w.insert_resource(h);
    w.insert_resource(TransformedEntities{});
  });
}

void keyboard_input(Sys& sys) {
  const auto* input = sys.get_resource<framework::Input>();
  if (!input || !input->key_pressed[kKeyEscape]) return;
  // A text field that holds the keyboard keeps Escape for itself.
  if (input->ui_wants_keyboard) return;
  if (auto* next = sys.get_resource<NextState<Operation>>()) next->set(Operation::Select);
  if (const auto* h = sys.get_resource<OneShotSystems>()) sys.commands().run_system(h->clear);
}

void sync_picking_handles(Sys& sys) {
  const auto* handles = sys.get_resource<OneShotSystems>();
  auto& cmd = sys.commands();
  auto editable = sys.query<const Editable, framework::Opt<const camera::VehicleIndex>>();
  editable.added<Editable>().each(
      [&](Entity e, const Editable&, const camera::VehicleIndex* vehicle) {
        if (handles) cmd.insert(e, ClickHandler{handles->set});
        if (!vehicle) {
          cmd.insert(e, Pasteable{});
          cmd.insert(e, RotationLock{});
          cmd.insert(e, TranslationLock{});
        }
      });
  auto prototypes = sys.query<const AssetPrototype>();
  prototypes.added<AssetPrototype>().each([&](Entity e, const AssetPrototype&) {
    cmd.insert(e, Pasteable{});
    cmd.insert(e, RotationLock{});
    cmd.insert(e, TranslationLock{});
  });
}

namespace {

// Primary clicks travel from the hit mesh up its parent chain to every click handler on it.
void on_pointer_click(Sys& sys, const picking::PointerClick& click) {
  if (click.button != picking::PointerButton::Primary) return;
  for (Entity e : picking::ancestry(sys.world(), click.target))
    if (const auto* h = sys.world().get<ClickHandler>(e)) sys.commands().run_system_with(h->set, e);
}

}  // namespace

framework::Plugin editor_plugin() {
  return {
      "editor_plugin", [](framework::App& app) {
        World& w = app.world();
        install_highlight_material(w);
        app.init_state(Operation::Select);
        // In Move a drag that grabbed a handle belongs to the transform gizmo and the view holds
        // still; the wheel and drags on empty space still steer the view. The gizmo decides
        // first, so the press that grabs a handle never turns the view.
        w.schedule(framework::kUpdate)
            .configure_set(std::string(camera::orbit_camera::kControlsSet), {},
                           {"gizmos::transform_gizmo"}, {framework::Condition{[](World& world) {
                             const auto* op = world.get_resource<State<Operation>>();
                             if (!op || op->current != Operation::Transform) return true;
                             const auto* pointer = world.get_resource<gizmos::GizmoPointer>();
                             return !pointer || !pointer->dragging;
                           }}});
        app.add_event<ErrorToast>();
        w.init_resource<crumbs::CrumbSettings>();
        w.insert_resource(gizmos::GizmoOptions{});
        app.add_plugin(crumbs::crumb_plugin());
        if (!app.has_plugin("GizmoPlugin")) app.add_plugin(gizmos::gizmo_plugin());
        app.add_plugin(gizmos::transform_gizmo_plugin());
        struct Entry {
          std::string schedule;
          const char* name;
          void (*fn)(Sys&);
        };
        // Inside one schedule the editor's systems need no order among themselves.
        const Entry systems[] = {
            {framework::on_enter(Operation::Transform), "editor::on_transform_operation_enter",
             on_transform_operation_enter},
            {framework::on_exit(Operation::Transform), "editor::on_transform_operation_exit",
             on_transform_operation_exit},
            {framework::on_enter(Operation::Place), "editor::on_place_operation_enter",
             on_place_operation_enter},
            {framework::on_exit(Operation::Place), "editor::on_place_operation_exit",
             on_place_operation_exit},
            {std::string(framework::kStartup), "editor::setup", setup},
            {std::string(framework::kStartup), "editor::assets::load_library",
             assets::load_library},
            {std::string(framework::kPreUpdate), "editor::sync_picking_handles",
             sync_picking_handles},
            {std::string(framework::kPreUpdate), "editor::Selection::sync_outlines",
             Selection::sync_outlines},
            {std::string(framework::kPreUpdate), "editor::Selection::sync_highlights",
             Selection::sync_highlights},
            {std::string(framework::kUpdate), "editor::keyboard_input", keyboard_input},
            {std::string(framework::kUpdate), "editor::Selection::agent_transforms",
             Selection::agent_transforms},
            {std::string(framework::kUpdate), "editor::Selection::agent_bounding_gizmos",
             Selection::agent_bounding_gizmos},
            {std::string(framework::kUpdate), "editor::assets::post_loading", assets::post_loading},
            {std::string(framework::kUpdate), "editor::handle_preview_mouse_events",
             handle_preview_mouse_events},
            {std::string(framework::kLast), "editor::TranslationLock::apply",
             TranslationLock::apply},
            {std::string(framework::kLast), "editor::RotationLock::apply", RotationLock::apply},
        };
        // The locks put objects back before the window's frame is drawn.
        for (const auto& e : systems)
          app.add_systems(e.schedule,
                          e.schedule == framework::kLast
                              ? framework::system(e.name, e.fn).before_label("view::draw_window")
                              : framework::system(e.name, e.fn));
        app.add_observer<picking::PointerClick>("editor::on_pointer_click", on_pointer_click);
      }};
}

}  // namespace editor
