#pragma once
// Small fakes shared by the registry tests.

#include <memory>
#include <string>
#include <utility>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_runner::testing_support {

// A node type with a fixed signature; never built.
class FakeNode final : public NodeDefOf<FakeNode> {
 public:
  explicit FakeNode(Signature signature = {}, int tag = 0)
      : signature_(std::move(signature)), tag_(tag) {}
  Signature signature(const Registry&) const override { return signature_; }
  Result<NodeInstance> build(BuildContext&) const override {
    return exec_graph_toolbox::fail("fake node");
  }
  int tag() const { return tag_; }

 private:
  Signature signature_;
  int tag_;
};

inline std::unique_ptr<NodeDef> fake_node(Signature signature = {}, int tag = 0) {
  return std::make_unique<FakeNode>(std::move(signature), tag);
}

// Declares plain data types by name, in order; returns the id of the last one.
inline ScalarDataTypeId declare(Registry& registry, std::string_view name,
                                DataTypeCategory category = DataTypeCategory::Primitive) {
  auto id = registry.declare_data_type(std::nullopt, name, "", category);
  if (!id) exec_graph_toolbox::invariant_failed(id.error().message);
  return *id;
}

// The trait names of the built-in catalogue, in its order.
inline void register_builtin_trait_names(Registry& registry) {
  registry.register_trait_name<DefaultImpl>("Default");
  registry.register_trait_name<SerializeImpl>("Serialize");
  registry.register_trait_name<DeserializeImpl>("Deserialize");
  registry.register_trait_name<Ros2TypeImpl>("ROS2Type");
  registry.register_trait_name<EnumMarker>("Enum");
  registry.register_trait_name<BitmaskMarker>("Bitmask");
}

// Records that make default values of one value type.
template <class T>
DefaultImpl default_of(T value) {
  return DefaultImpl{[value](const Registry&) -> Result<Data> { return Data::make(value); }};
}

}  // namespace exec_graph_runner::testing_support
