#pragma once
// Vehicle limits and fatal events: contact forces and speeds checked every physics step; a
// vehicle that breaks a limit is reported and removed with everything below it.

#include <cstdint>
#include <string>

#include "framework/framework.hpp"
#include "vehicles/drone/limits.hpp"
#include "vehicles/drone/vehicle_body.hpp"

namespace drone::events {

enum class FatalEventKind : std::uint8_t { Collision = 0, OverspeedLin = 1, OverspeedAng = 2 };

struct FatalEvent {
  framework::Entity entity;
  float value = 0;
  FatalEventKind kind = FatalEventKind::Collision;
};

// What the parts above the vehicles do with a fatal event's message while the vehicle still
// exists; each entry is set by the plug-in that serves it. Without `take_agent`, or when it
// answers false, the message is logged here.
struct FatalEventHooks {
  // Hands the message to the vehicle's agent as its error; false when the vehicle has none.
  bool (*take_agent)(framework::World&, framework::Entity vehicle,
                     const std::string& message) = nullptr;
  // Shows the event to the user, in the words of `fatal_notice`.
  void (*notify)(framework::World&, const std::string& notice) = nullptr;
};

// The message for a fatal event of a vehicle labelled `label`.
std::string fatal_message(const std::string& label, FatalEventKind kind, float value);
// The same for a person reading it: the value with two decimals and its unit
// ("drone id=3 disabled, reason: crash, force=12.35 N").
std::string fatal_notice(const std::string& label, FatalEventKind kind, float value);

// `dt` is the step's length: a touching vehicle's velocity change over it counts as contact force.
void handle_contact_events(framework::World& world, const std::vector<ContactForce>& contacts,
                           float dt);
void handle_overspeed_events(framework::World& world);
void disable_drone(framework::World& world);

framework::Plugin drone_events_plugin();

}  // namespace drone::events
