#pragma once
// A registry holding the scalar, "var_name" and "json" data types and the built-in node
// types under their catalogue ids, and small helpers to run graph documents with them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exec_graph_runner/builtin/bitmasks.hpp"
#include "exec_graph_runner/builtin/convert.hpp"
#include "exec_graph_runner/builtin/debug_log.hpp"
#include "exec_graph_runner/builtin/enums.hpp"
#include "exec_graph_runner/builtin/events.hpp"
#include "exec_graph_runner/builtin/flow.hpp"
#include "exec_graph_runner/builtin/function.hpp"
#include "exec_graph_runner/builtin/json_nodes.hpp"
#include "exec_graph_runner/builtin/select.hpp"
#include "exec_graph_runner/builtin/structs.hpp"
#include "exec_graph_runner/builtin/variables.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/registration/conversion_registration.hpp"
#include "exec_graph_runner/registration/data_type_registration.hpp"
#include "exec_graph_runner/values/json_value.hpp"
#include "exec_graph_runner/values/var_name.hpp"
#include "graph_test_support.hpp"
#include "node_test_registry.hpp"
#include "registry_test_support.hpp"

namespace exec_graph_runner::builtin_testing {

namespace tb = exec_graph_toolbox;
using graph_testing::Doc;
using graph_testing::sock;

// A node that always fails with "boom".
class FailNode final : public NodeDefOf<FailNode> {
 public:
  Signature signature(const Registry&) const override {
    Signature s;
    s.inputs = {tb::SignaturePin{}};
    s.outputs = {tb::SignaturePin{}};
    return s;
  }
  Result<NodeInstance> build(BuildContext&) const override {
    return sync_instance(
        make_node_runner([](RunContext&) -> Result<void> { return tb::fail("boom"); }));
  }
};

// A value type without a "Default" implementation.
struct NoDefault {
  int unused = 0;
  bool operator==(const NoDefault&) const = default;
};

}  // namespace exec_graph_runner::builtin_testing

template <>
struct exec_graph_runner::ValueType<exec_graph_runner::builtin_testing::NoDefault> {
  static constexpr std::string_view type_path = "tests::NoDefault";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const builtin_testing::NoDefault&, std::string& out, bool) {
    out += "NoDefault";
  }
};

namespace exec_graph_runner::builtin_testing {

template <class T>
ScalarDataTypeId declare_with_impls(Registry& registry, std::string_view name) {
  ScalarDataTypeId id = testing::declare_value_type<T>(registry, name);
  registry.insert_value_type(type_id_of<std::optional<T>>(), concrete(id, PinContainer::Option));
  registration::detail::install_value_impls<T>(registry, concrete(id));
  registration::detail::install_value_impls<std::optional<T>>(registry,
                                                              concrete(id, PinContainer::Option));
  registration::detail::install_value_impls<std::vector<T>>(registry,
                                                            concrete(id, PinContainer::Array));
  return id;
}

struct Fixture {
  SharedRegistry registry;
  ScalarDataTypeId boolean = 0, i64 = 0, f64 = 0, string = 0, var_name = 0, json = 0, u8 = 0,
                   no_default = 0;
};

inline void register_builtin_nodes(Registry& r) {
  auto reg = [&](std::string_view id, std::unique_ptr<NodeDef> def, NodeType docs) {
    r.register_node(id, std::move(def)).apply_docs(std::move(docs));
  };
  using std::make_unique;
  using namespace builtin;
  reg("event/on_start", make_unique<OnStartNode>(), event_on_start_docs());
  reg("event/on_tick", make_unique<OnTickNode>(), event_on_tick_docs());
  reg("event/on_timer", make_unique<OnTimerNode>(), event_on_timer_docs());
  reg("flow/sequence", make_unique<SequenceNode>(), flow_sequence_docs());
  reg("flow/selector", make_unique<SelectorNode>(), flow_selector_docs());
  reg("flow/branch", make_unique<BranchNode>(), flow_branch_docs());
  reg("flow/while_loop", make_unique<WhileLoopNode>(), flow_while_loop_docs());
  reg("flow/throw", make_unique<ThrowNode>(), flow_throw_docs());
  reg("flow/try", make_unique<TryNode>(), flow_try_docs());
  reg("debug/log", make_unique<DebugLogLegacyNode>(), debug_log_legacy_docs());
  reg("debug/log/2", make_unique<DebugLogNode>(), debug_log_docs());
  reg("debug/telemetry", make_unique<DebugTelemetryNode>(), debug_telemetry_docs());
  reg("function/entry", make_unique<FunctionEntryNode>(), function_entry_docs());
  reg("function/return", make_unique<FunctionReturnNode>(), function_return_docs());
  reg("literal/any", make_unique<LiteralAnyNode>(), literal_any_docs());
  reg("select/by_condition", make_unique<SelectByConditionNode>(), select_by_condition_docs());
  reg("select/by_index", make_unique<SelectByIndexNode>(), select_by_index_docs());
  reg("variable/set/2", make_unique<VariableSetNode>(),
      variable_docs(VariableKind::GlobalSet, NameForm::Current));
  reg("variable/get/2", make_unique<VariableGetNode>(),
      variable_docs(VariableKind::GlobalGet, NameForm::Current));
  reg("variable/set/local/2", make_unique<VariableSetLocalNode>(),
      variable_docs(VariableKind::LocalSet, NameForm::Current));
  reg("variable/get/local/2", make_unique<VariableGetLocalNode>(),
      variable_docs(VariableKind::LocalGet, NameForm::Current));
  reg("variable/set", make_unique<LegacyVariableSetNode>(),
      variable_docs(VariableKind::GlobalSet, NameForm::Legacy));
  reg("variable/get", make_unique<LegacyVariableGetNode>(),
      variable_docs(VariableKind::GlobalGet, NameForm::Legacy));
  reg("json/encode", make_unique<JsonEncode>(), json_encode_docs());
  reg("json/decode", make_unique<JsonDecode>(), json_decode_docs());
  reg("convert/any", make_unique<LegacyConvertNode>(), convert_legacy_docs());
  reg("convert/any/2", make_unique<ConvertNode>(), convert_docs());
  reg("enum/from_int", make_unique<EnumFromIntNode>(), enum_from_int_docs());
  reg("enum/to_int", make_unique<EnumToIntNode>(), enum_to_int_docs());
  reg("bitmask/from_int", make_unique<BitmaskFromIntNode>(), bitmask_from_int_docs());
  reg("bitmask/to_int", make_unique<BitmaskToIntNode>(), bitmask_to_int_docs());
  r.register_node("test/fail", make_unique<FailNode>());
}

inline Fixture make_fixture() {
  Registry r;
  testing_support::register_builtin_trait_names(r);
  Fixture fx;
  fx.boolean = declare_with_impls<bool>(r, "boolean");
  fx.i64 = declare_with_impls<std::int64_t>(r, "i64");
  fx.f64 = declare_with_impls<double>(r, "f64");
  fx.string = declare_with_impls<std::string>(r, "string");
  fx.var_name = declare_with_impls<VarName>(r, "var_name");
  fx.json = declare_with_impls<JsonValue>(r, "json");
  fx.u8 = declare_with_impls<std::uint8_t>(r, "u8");
  fx.no_default = testing::declare_value_type<NoDefault>(r, "no_default");
  registration::register_cast_conversion<std::uint8_t, double>(r);
  registration::register_conversion<std::int64_t, std::uint8_t>(r);
  UserTypeSupport support;
  builtin::install_custom_type_nodes(support);
  r.set_user_type_support(std::move(support));
  register_builtin_nodes(r);
  fx.registry = SharedRegistry(std::move(r));
  return fx;
}

inline Result<Graph> load(const Fixture& fx, Doc doc) {
  return load_graph(std::move(doc.graph), fx.registry, ResourceSet(), 0);
}

inline Graph load_ok(const Fixture& fx, Doc doc) {
  Result<Graph> graph = load(fx, std::move(doc));
  if (!graph) {
    ADD_FAILURE() << tb::error_fmt(graph.error());
    std::abort();
  }
  return std::move(*graph);
}

// Texts of the debug log, errors marked with a leading "!".
inline std::vector<std::string> log_texts(const GraphState& state) {
  std::vector<std::string> out;
  for (const DebugMessage& m : graph_testing::drain_log(state)) {
    if (const auto* t = std::get_if<debug_content::Text>(&m.content)) {
      out.push_back((t->level == 1 ? "!" : "") + t->text);
    }
  }
  return out;
}

inline Doc start_doc() {
  Doc doc;
  doc.node("start", "event/on_start", {}, {sock("exec", "flow")});
  return doc;
}

// A "debug/log/2" node logging a string constant.
inline Doc& log_node(Doc& doc, std::string id, std::string text) {
  return doc.node(std::move(id), "debug/log/2",
                  {sock("exec", "flow"), sock("Log", "string", Json(std::move(text)))},
                  {sock("next", "flow")});
}

// Runs the graph from its "start" node; the log texts.
inline std::vector<std::string> run_from_start(const Fixture& fx, Doc doc) {
  Graph graph = load_ok(fx, std::move(doc));
  GraphState state(graph);
  auto result = Runner::run_entry(graph, state, graph_testing::key_of(graph, "start"), {});
  EXPECT_TRUE(result.has_value()) << (result ? "" : tb::error_fmt(result.error()));
  return log_texts(state);
}

}  // namespace exec_graph_runner::builtin_testing
