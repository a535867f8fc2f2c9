#include "interface/ui/editor/world_inspector.hpp"

#include <imgui.h>

#include <cmath>

#include "interface/ui/common/context.hpp"
#include "interface/ui/common/keys.hpp"
#include "platform/common/demo_utils.hpp"
#include "platform/key_bindings/key_bindings.hpp"

namespace vastrel_sim::ui::editor::world_inspector {

using framework::Dynamic;

namespace {

bool finite_numbers(const Dynamic& d) {
  if (d.kind == Dynamic::Kind::F32 || d.kind == Dynamic::Kind::F64) return std::isfinite(d.number);
  for (const auto& f : d.fields)
    if (!finite_numbers(f.value)) return false;
  return true;
}

// One editor per value; true when the user changed it.
bool edit(const framework::ReflectRegistry& registry, const char* label, Dynamic& d) {
  ImGui::PushID(label);
  bool changed = false;
  switch (d.kind) {
    case Dynamic::Kind::Bool:
      changed = ImGui::Checkbox(label, &d.boolean);
      break;
    case Dynamic::Kind::F32:
    case Dynamic::Kind::F64: {
      float v = static_cast<float>(d.number);
      if (ImGui::DragFloat(label, &v, 0.05f) && std::isfinite(v)) {
        d.number = v;
        changed = true;
      }
      break;
    }
    case Dynamic::Kind::I64:
      changed = ImGui::DragScalar(label, ImGuiDataType_S64, &d.i64, 1.0f);
      break;
    case Dynamic::Kind::U64:
      changed = ImGui::DragScalar(label, ImGuiDataType_U64, &d.u64, 1.0f);
      break;
    case Dynamic::Kind::String:
      ImGui::TextUnformatted(label);
      ImGui::SameLine();
      changed = ui::input_text("##text", nullptr, d.text, ImVec2(0, 0));
      break;
    case Dynamic::Kind::Enum: {
      const auto* type = registry.get(d.type_path);
      if (type && ImGui::BeginCombo(label, d.text.c_str())) {
        for (const auto& name : type->info.names) {
          if (ImGui::Selectable(name.c_str(), name == d.text) && name != d.text) {
            d.text = name;
            changed = true;
          }
        }
        ImGui::EndCombo();
      } else if (!type) {
        ImGui::LabelText(label, "%s", d.text.c_str());
      }
      break;
    }
    case Dynamic::Kind::Struct:
    case Dynamic::Kind::TupleStruct:
    case Dynamic::Kind::List:
      if (ImGui::TreeNode(label)) {
        for (auto& f : d.fields) changed |= edit(registry, f.name.c_str(), f.value);
        ImGui::TreePop();
      }
      break;
  }
  ImGui::PopID();
  return changed;
}

// A key binding by its key's name, chosen from every key the framework names.
bool edit_key(const char* label, Dynamic& d) {
  ImGui::PushID(label);
  bool changed = false;
  const std::string current = keys::key_code_name(int(d.i64));
  if (ImGui::BeginCombo(label, current.c_str())) {
    for (int code = 0; code < framework::Input::kKeyCount; ++code) {
      const std::string name = keys::key_code_name(code);
      if (name == "Unidentified") continue;
      if (ImGui::Selectable(name.c_str(), code == d.i64) && code != d.i64) {
        d.i64 = code;
        changed = true;
      }
    }
    ImGui::EndCombo();
  }
  ImGui::PopID();
  return changed;
}

}  // namespace

std::vector<const framework::Reflection*> listed_resources(framework::World& world) {
  std::vector<const framework::Reflection*> out;
  const auto* registry = world.get_resource<framework::ReflectRegistry>();
  if (!registry) return out;
  for (const auto& [path, r] : registry->all())
    if (r.resource && r.resource(world)) out.push_back(&r);
  return out;
}

namespace {

// The last `n` segments of a type path.
std::string path_tail(const std::string& path, std::size_t n) {
  std::size_t at = path.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto found = at == 0 ? std::string::npos : path.rfind("::", at - 1);
    if (found == std::string::npos) return path;
    at = found;
  }
  return path.substr(at + 2);
}

}  // namespace

std::vector<std::string> resource_labels(const std::vector<const framework::Reflection*>& listed) {
  std::vector<std::string> labels;
  for (const auto* r : listed) {
    std::size_t clashes = 0;
    for (const auto* other : listed) clashes += other->info.short_name == r->info.short_name;
    if (clashes < 2) {
      labels.push_back(r->info.short_name);
      continue;
    }
    // Grow the tail until no other resource of the same short name ends the same way.
    for (std::size_t n = 2;; ++n) {
      const std::string tail = path_tail(r->info.type_path, n);
      bool unique = true;
      for (const auto* other : listed)
        unique &= other == r || path_tail(other->info.type_path, n) != tail;
      if (unique || tail == r->info.type_path) {
        labels.push_back(tail);
        break;
      }
    }
  }
  return labels;
}

bool edit_resource(framework::World& world, const std::string& type_path, const Dynamic& value) {
  const auto* registry = world.get_resource<framework::ReflectRegistry>();
  const auto* r = registry ? registry->get(type_path) : nullptr;
  if (!r || !r->resource || !finite_numbers(value)) return false;
  void* target = r->resource(world);
  return target && r->apply(target, value);
}

void ui(framework::Sys& sys) {
  if (!ui::primary_context(sys)) return;
  auto* visible = sys.get_resource<common::WorldInspector>();
  if (!visible || !visible->visible) return;
  const auto* registry = sys.get_resource<framework::ReflectRegistry>();
  if (!registry) return;
  ImGui::SetNextWindowSize(ImVec2(360, 420), ImGuiCond_FirstUseEver);
  ui::place_new_window(3);
  if (ImGui::Begin("World Inspector", &visible->visible)) {
    const auto listed = listed_resources(sys.world());
    const auto labels = resource_labels(listed);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const auto* r = listed[i];
      ImGui::PushID(r->info.type_path.c_str());
      const bool open = ImGui::CollapsingHeader(labels[i].c_str());
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", r->info.type_path.c_str());
      if (open) {
        Dynamic value = r->to_dynamic(r->resource(sys.world()));
        bool changed = false;
        const bool bindings = r->info.type_path ==
                          framework::reflect_type_path<key_bindings::KeyBindings>();
        for (auto& f : value.fields)
          changed |= bindings && f.value.kind == Dynamic::Kind::I64
                         ? edit_key(f.name.c_str(), f.value)
                         : edit(*registry, f.name.c_str(), f.value);
        if (value.kind == Dynamic::Kind::Enum) changed = edit(*registry, "value", value);
        if (changed) edit_resource(sys.world(), r->info.type_path, value);
      }
      ImGui::PopID();
    }
  }
  ImGui::End();
}

framework::SystemConfig ui_system() { return framework::system("ui::editor::world_inspector", ui); }

}  // namespace vastrel_sim::ui::editor::world_inspector
