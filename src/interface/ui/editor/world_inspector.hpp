#pragma once
// The world inspector: a floating window that lists every reflected resource of the world by
// its type path and edits its fields, shown while the shell's inspector switch is on.

#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "framework/reflect_value.hpp"

namespace vastrel_sim::ui::editor::world_inspector {

// The reflected resources present in the world, by type path.
std::vector<const framework::Reflection*> listed_resources(framework::World& world);

// The header of each listed resource: its short type name, or, where several share one, as
// many trailing segments of the type path as tell them apart ("header::Settings").
std::vector<std::string> resource_labels(const std::vector<const framework::Reflection*>& listed);

// Applies an edited value to the resource registered under `type_path`; false when the type is
// unknown, absent or the value does not fit. Numbers that are not finite are refused.
bool edit_resource(framework::World& world, const std::string& type_path,
                   const framework::Dynamic& value);

void ui(framework::Sys& sys);
framework::SystemConfig ui_system();

}  // namespace vastrel_sim::ui::editor::world_inspector
