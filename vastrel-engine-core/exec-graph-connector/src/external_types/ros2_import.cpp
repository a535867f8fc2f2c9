#include "exec_graph_connector/external_types/ros2_import.hpp"

#include <fmt/format.h>

#include "exec_graph_connector/external_types/registry_types.hpp"
#include "exec_graph_connector/log.hpp"
#include "exec_graph_runner/node/run_context.hpp"

namespace exec_graph_connector::external_types {

namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;

namespace {

constexpr const char* kLog = "exec_graph_connector::external_types::ros2_import";
// As deep as a message may nest on the wire.
constexpr int kMaxTypeNesting = 64;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Every "/msg/" and "/srv/" as "/".
std::string without_infix(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    if (name.starts_with("/msg/") || name.starts_with("/srv/")) {
      out.push_back('/');
      name.remove_prefix(5);
    } else {
      out.push_back(name.front());
      name.remove_prefix(1);
    }
  }
  return out;
}

// "geo/Point" -> "geo/msg/Point"; a name without exactly one "/" stays as it is.
std::string with_infix(std::string_view name, std::string_view infix) {
  const auto slash = name.find('/');
  if (slash == std::string_view::npos || name.find('/', slash + 1) != std::string_view::npos) {
    return std::string(name);
  }
  return fmt::format("{}/{}/{}", name.substr(0, slash), infix, name.substr(slash + 1));
}

std::optional<std::string_view> primitive_data_type(std::string_view type) {
  static const std::unordered_map<std::string_view, std::string_view> kTypes = {
      {"bool", "boolean"}, {"byte", "i8"},      {"char", "u8"},    {"int8", "i8"},
      {"uint8", "u8"},     {"int16", "i16"},    {"uint16", "u16"}, {"int32", "i32"},
      {"uint32", "u32"},   {"int64", "i64"},    {"uint64", "u64"}, {"float32", "f32"},
      {"float64", "f64"},  {"string", "string"}};
  auto found = kTypes.find(type);
  if (found == kTypes.end()) return std::nullopt;
  return found->second;
}

// Yields the same shared value on every run.
class Ros2ConstantNode final : public er::NodeDefOf<Ros2ConstantNode> {
 public:
  Ros2ConstantNode(er::PinDataType type, std::shared_ptr<const er::Data> value)
      : type_(type), value_(std::move(value)) {}
  tb::Signature signature(const er::Registry&) const override {
    return tb::signature_output(tb::Signature{}, type_);
  }
  Result<er::NodeInstance> build(er::BuildContext&) const override {
    return er::sync_instance(er::make_node_runner([value = value_](er::RunContext& context) {
      return context.set_output(0, value->clone());
    }));
  }

 private:
  er::PinDataType type_;
  std::shared_ptr<const er::Data> value_;
};

Result<void> import_constant(er::Registry& registry, const Ros2Constant& constant) {
  auto type = ros2_field_type(registry, constant.type, {});
  if (!type) return std::unexpected(std::move(type.error()));
  er::Json json = er::Json::parse(constant.value, nullptr, false);
  if (json.is_discarded()) return tb::fail(fmt::format("invalid JSON value `{}`", constant.value));
  auto value = registry.deserialize_value(er::concrete(*type), std::move(json));
  if (!value) return std::unexpected(std::move(value.error()));
  auto node = std::make_unique<Ros2ConstantNode>(
      er::concrete(*type), std::make_shared<const er::Data>(std::move(*value)));
  auto registered = registry.try_register_node(
      fmt::format("ros2/consts/{}/{}", constant.owner, constant.name), std::move(node));
  if (!registered) return std::unexpected(std::move(registered.error()));
  er::NodeType docs;
  docs.set_label(fmt::format("Get {}", constant.name));
  docs.set_description(fmt::format("{} = {}\n\nImported ROS2 constant from {}", constant.name,
                                   constant.value, constant.owner));
  docs.add_output("Result", "");
  (*registered)->apply_docs(std::move(docs));
  return {};
}

}  // namespace

KnownRos2Types known_ros2_types(const er::Registry& registry) {
  KnownRos2Types out;
  for (const auto& [id, docs] : registry.all_data_type_docs()) {
    auto scalar = single_concrete_type(registry, docs.name);
    if (!scalar) continue;
    const auto* ros = registry.get_impl<er::Ros2TypeImpl>(er::concrete(*scalar));
    if (ros == nullptr) continue;
    out[lower(without_infix(ros->name))] = *scalar;
  }
  return out;
}

Result<er::ScalarDataTypeId> ros2_field_type(const er::Registry& registry, std::string_view type,
                                             const KnownRos2Types& known) {
  if (auto primitive = primitive_data_type(type)) {
    auto scalar = single_concrete_type(registry, *primitive);
    if (!scalar) return tb::fail(fmt::format("type is not primitive: {}", type));
    return *scalar;
  }
  auto found = known.find(lower(type));
  if (found == known.end()) return tb::fail(fmt::format("unknown type: {}", type));
  return found->second;
}

Result<void> import_ros2_type(const Ros2TypeDef& type, std::string_view description,
                              std::string_view infix, er::Registry& registry,
                              KnownRos2Types& known) {
  const std::string key = lower(type.name);
  if (known.contains(key)) return {};
  std::vector<er::StructField> fields;
  for (const Ros2TypeField& field : type.fields) {
    auto scalar = ros2_field_type(registry, field.type, known);
    if (!scalar) return std::unexpected(std::move(scalar.error()));
    er::StructField& added = fields.emplace_back(
        field.name,
        er::concrete(*scalar, field.array ? tb::PinContainer::Array : tb::PinContainer::Single));
    if (field.array && field.array_kind == Ros2ArrayKind::Fixed) {
      added.bound = er::ArrayBound::fixed(field.array_size);
    } else if (field.array && field.array_kind == Ros2ArrayKind::Bounded) {
      added.bound = er::ArrayBound::bounded(field.array_size);
    }
  }
  auto id =
      registry.register_struct_type(std::nullopt, fmt::format("ros2/{}", type.name), description,
                                    std::move(fields), er::DataTypeCategory::ROS2);
  if (!id) return std::unexpected(std::move(id.error()));
  if (er::DataTypeDocs* docs = registry.data_type_docs_of_mut(*id)) docs->theme = er::Theme::Blue;
  registry.insert_impl(er::concrete(*id), er::Ros2TypeImpl{with_infix(type.name, infix)});
  known[key] = *id;
  return {};
}

void import_ros2_package(er::Registry& registry, const Ros2Package& package) {
  KnownRos2Types known = known_ros2_types(registry);
  // How deep each imported type nests: values of deeper types could be neither made nor
  // sent (every walk over a value goes down its fields), so they are refused here.
  std::unordered_map<std::string, int> depths;
  auto import = [&](const Ros2TypeDef& type, std::string_view description, std::string_view infix) {
    int depth = 1;
    for (const Ros2TypeField& field : type.fields) {
      if (auto found = depths.find(lower(field.type)); found != depths.end()) {
        depth = std::max(depth, found->second + 1);
      }
    }
    if (depth > kMaxTypeNesting) {
      log_to(kLog, spdlog::level::err,
             fmt::format("failed to register ROS2 type `{}`, nested deeper than {} types",
                         type.name, kMaxTypeNesting));
      return;
    }
    depths[lower(type.name)] = depth;
    if (auto done = import_ros2_type(type, description, infix, registry, known); !done) {
      log_to(kLog, spdlog::level::err,
             fmt::format("failed to register ROS2 type `{}`, {}", type.name, done.error().message));
    }
  };
  for (const Ros2TypeDef& type : package.types) {
    import(type, fmt::format("Imported ROS2 message type:\n{}", with_infix(type.name, "msg")),
           "msg");
  }
  for (const Ros2ServiceDef& service : package.services) {
    const std::string shown = with_infix(service.name, "srv");
    import(Ros2TypeDef{fmt::format("{}_Request", service.name), service.request},
           fmt::format("Imported ROS2 service request:\n{}", shown), "srv");
    import(Ros2TypeDef{fmt::format("{}_Response", service.name), service.response},
           fmt::format("Imported ROS2 service response:\n{}", shown), "srv");
  }
  for (const Ros2Constant& constant : package.constants) {
    if (auto done = import_constant(registry, constant); !done) {
      log_to(kLog, spdlog::level::err,
             fmt::format("failed to register ROS2 constant `{}`, {}", constant.name,
                         done.error().message));
    }
  }
}

void import_ros2_package(const er::SharedRegistry& registry, const Ros2Package& package) {
  auto guard = registry.write();
  if (!guard) tb::invariant_failed(guard.error().message);
  import_ros2_package(guard->get(), package);
}

}  // namespace exec_graph_connector::external_types
