#pragma once
// The editor: what a mouse action means at the moment (Operation), which objects are selected,
// which may be edited or copied, and the one-shot systems through which the selection changes.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "platform/objects/editable.hpp"

namespace editor {

using framework::Entity;
using framework::Sys;

enum class Operation { Select = 0, Transform = 1, Place = 2 };
// The label the right panel shows: "Select", "Move", "Place".
std::string_view operation_label(Operation op);

// Microseconds of the virtual clock.
using Micros = unsigned __int128;

// Marker of selected objects; its static members are the systems that change the selection.
struct Selection {
  // One-shot (input: entity): replaces the selection with the entity's editable object, or adds
  // it while the left Control key is held; only in the Select operation.
  static void set(Sys& sys, Entity entity);
  // One-shot (input: entity): selects the nearest ancestor-or-self that is Editable or an asset
  // prototype.
  static void push(Sys& sys, Entity entity);
  // One-shot: deselects everything and takes the transform gizmo away.
  static void clear(Sys& sys);
  // One-shot (input: ground point): pastes unless the simulation runs.
  static void try_paste(Sys& sys, framework::Vec3 point);
  // One-shot (input: ground point): copies the selected pasteable objects around the point.
  static void paste(Sys& sys, framework::Vec3 point);
  static void sync_highlights(Sys& sys);
  static void sync_outlines(Sys& sys);
  static void agent_transforms(Sys& sys);
  static void agent_bounding_gizmos(Sys& sys);
};

// May be copied by the Place operation.
struct Pasteable {};

struct OneShotSystems {
  framework::SystemId clear, push, set, try_paste, paste, preview_move_to;
};

// (time stamp, entity) pairs read by the exits of Move and Place; only ever appended to.
struct TransformedEntities {
  std::vector<std::pair<Micros, Entity>> entries;
};
// The virtual clock's elapsed microseconds, the time stamp of TransformedEntities (0 without it).
Micros virtual_micros(const framework::World& world);

// Routes primary clicks on an editable object to Selection::set.
struct ClickHandler {
  framework::SystemId set;
};

// Left Control and Escape in the framework's key numbering.
inline constexpr int kKeyEscape = 256;
inline constexpr int kKeyControlLeft = 341;

void setup(Sys& sys);
void keyboard_input(Sys& sys);
void sync_picking_handles(Sys& sys);

framework::Plugin editor_plugin();

}  // namespace editor
