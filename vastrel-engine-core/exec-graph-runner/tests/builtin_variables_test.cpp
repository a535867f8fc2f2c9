// Variable nodes: name checks at build, keys and scopes, global and local storage.

#include <gtest/gtest.h>

#include "builtin_test_support.hpp"

namespace exec_graph_runner::builtin_testing {
namespace {

using builtin::NameForm;
using builtin::VariableKind;

GraphBuildContext name_context(const Fixture& fx, Data name, PinDataType output,
                               std::optional<std::string> scope = std::nullopt) {
  GraphBuildContext ctx;
  ctx.inputs.push_back(BuildInputPin{"Name", concrete(fx.var_name), std::move(name)});
  ctx.outputs.push_back(NamedPin{"Value", output});
  ctx.registry_handle = fx.registry;
  ctx.extra_text = std::move(scope);
  ctx.name = "node";
  ctx.finish_setup();
  return ctx;
}

std::string build_error(const NodeDef& def, GraphBuildContext ctx) {
  Result<NodeInstance> built = def.build(ctx);
  return built ? std::string("built") : built.error().message;
}

TEST(BuiltinVariables, NamesAreCheckedWhenTheNodeIsBuilt) {
  Fixture fx = make_fixture();
  const std::string empty = "identifier cannot be empty";
  const std::string bad = "identifier can only contain A-Z, a-z, 0-9, `_` and `-`";
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"speed", "built"}, {"a::b-c::D_9", "built"}, {"", empty},
      {"::a", empty},     {"a::", empty},           {"a:::b", bad},
      {"a b", bad},       {"caf\xc3\xa9", bad},     {"a::::b", empty},
  };
  builtin::VariableGetNode get;
  builtin::LegacyVariableSetNode legacy_set;
  for (const Case& c : cases) {
    EXPECT_EQ(build_error(get, name_context(fx, Data::make(VarName{c.name}), concrete(fx.f64))),
              c.want)
        << c.name;
    GraphBuildContext legacy = name_context(fx, Data::make(c.name), concrete(fx.f64));
    legacy.inputs.push_back(BuildInputPin{"Value", concrete(fx.f64), {}});
    EXPECT_EQ(build_error(legacy_set, std::move(legacy)), c.want) << c.name;
  }
  // A linked name has no constant; a constant of another type is refused per form.
  EXPECT_EQ(build_error(get, name_context(fx, Data{}, concrete(fx.f64))), "variable name missing");
  EXPECT_EQ(build_error(get, name_context(fx, Data::make(std::string("x")), concrete(fx.f64))),
            "variable name doesn't have correct type");
  EXPECT_EQ(build_error(legacy_set, name_context(fx, Data::make(VarName{"x"}), concrete(fx.f64))),
            "variable name is not a string");
}

TEST(BuiltinVariables, LocalKeysCarryTheScope) {
  Fixture fx = make_fixture();
  builtin::VariableGetLocalNode get;
  auto slot_name = [&](std::optional<std::string> scope) {
    GraphBuildContext ctx = name_context(fx, Data::make(VarName{"v"}), concrete(fx.f64), scope);
    Result<NodeInstance> built = get.build(ctx);
    EXPECT_TRUE(built.has_value());
    const auto& sync = std::get<node_instance::Sync>(*built);
    EXPECT_EQ(sync.memory.size(), 1u);
    return sync.memory.at(0).value_or("<unnamed>");
  };
  EXPECT_EQ(slot_name(std::nullopt), "v");
  EXPECT_EQ(slot_name("macro_1"), "macro_1::v");
  // Global nodes ask for no memory and ignore the scope.
  builtin::VariableSetNode set;
  GraphBuildContext ctx = name_context(fx, Data::make(VarName{"v"}), concrete(fx.f64), "m");
  ctx.inputs.push_back(BuildInputPin{"Value", concrete(fx.f64), {}});
  Result<NodeInstance> built = set.build(ctx);
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(std::get<node_instance::Sync>(*built).memory.empty());
}

Doc& set_node(Doc& doc, std::string id, std::string type, std::string name_type, std::string name,
              double value) {
  return doc.node(std::move(id), std::move(type),
                  {sock("exec", "flow"), sock("Name", std::move(name_type), Json(std::move(name))),
                   sock("Value", "f64", Json(value))},
                  {sock("next", "flow")});
}

Doc& get_node(Doc& doc, std::string id, std::string type, std::string name_type, std::string name,
              std::string value_type = "f64") {
  return doc.node(std::move(id), std::move(type),
                  {sock("Name", std::move(name_type), Json(std::move(name)))},
                  {sock("Value", std::move(value_type))});
}

Doc& log_value(Doc& doc, std::string id, std::string source, std::string type = "f64") {
  doc.node(id, "debug/log/2", {sock("exec", "flow"), sock("Log", std::move(type))},
           {sock("next", "flow")});
  return doc.edge(std::move(source), "Value", std::move(id), "Log");
}

TEST(BuiltinVariables, GlobalAndLocalVariablesAreSeparateAndFormsShareGlobals) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  // Unset first: the default value, not stored.
  get_node(doc, "get_unset", "variable/get/2", "var_name", "x");
  log_value(doc, "log_unset", "get_unset");
  set_node(doc, "set_legacy", "variable/set", "string", "x", 1.5);
  get_node(doc, "get_current", "variable/get/2", "var_name", "x");
  log_value(doc, "log_current", "get_current");
  set_node(doc, "set_again", "variable/set/2", "var_name", "x", 2.5);
  get_node(doc, "get_legacy", "variable/get", "string", "x");
  log_value(doc, "log_legacy", "get_legacy");
  set_node(doc, "set_local", "variable/set/local/2", "var_name", "x", 9);
  get_node(doc, "get_local", "variable/get/local/2", "var_name", "x");
  log_value(doc, "log_local", "get_local");
  get_node(doc, "get_global", "variable/get/2", "var_name", "x");
  log_value(doc, "log_global", "get_global");
  doc.edge("start", "exec", "log_unset", "exec")
      .edge("log_unset", "next", "set_legacy", "exec")
      .edge("set_legacy", "next", "log_current", "exec")
      .edge("log_current", "next", "set_again", "exec")
      .edge("set_again", "next", "log_legacy", "exec")
      .edge("log_legacy", "next", "set_local", "exec")
      .edge("set_local", "next", "log_local", "exec")
      .edge("log_local", "next", "log_global", "exec");
  Graph graph = load_ok(fx, std::move(doc));
  GraphState state(graph);
  ASSERT_TRUE(Runner::run_entry(graph, state, graph_testing::key_of(graph, "start"), {}));
  EXPECT_EQ(log_texts(state), (std::vector<std::string>{"0.0", "1.5", "2.5", "9.0", "2.5"}));
  // The stored value is the one handed out, and the map holds only the global.
  auto globals = state.resource<GlobalVariables>();
  ASSERT_TRUE(globals.has_value());
  ASSERT_EQ((*globals)->variables.size(), 1u);
  EXPECT_EQ(*(*globals)->variables.at("x").downcast_ref<double>(), 2.5);
}

TEST(BuiltinVariables, GetOfATypeWithoutDefaultFails) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  get_node(doc, "get", "variable/get/2", "var_name", "never", "no_default");
  log_value(doc, "log", "get", "no_default");
  doc.edge("start", "exec", "log", "exec");
  std::vector<std::string> log = run_from_start(fx, std::move(doc));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("type no_default does not have a default value"), std::string::npos)
      << log[0];
}

TEST(BuiltinVariables, GlobalGetHandsOutTheStoredValueWhateverItsType) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  set_node(doc, "set", "variable/set/2", "var_name", "v", 4.0);
  // The get's output is declared as a string; the stored f64 comes out unchanged.
  get_node(doc, "get", "variable/get/2", "var_name", "v", "string");
  log_value(doc, "log", "get", "string");
  doc.edge("start", "exec", "set", "exec").edge("set", "next", "log", "exec");
  EXPECT_EQ(run_from_start(fx, std::move(doc)), std::vector<std::string>{"4.0"});
}

// A variable node remembers where its variable sits; the answer must stay that of the table it
// asks, for names added later and for a copy of the whole store.
TEST(BuiltinVariables, RememberedVariablesFollowTheirOwnTable) {
  GlobalVariables globals;
  const std::uint64_t reader = next_variable_node_id();
  const std::uint64_t other = next_variable_node_id();
  ASSERT_NE(reader, other);
  EXPECT_EQ(globals.find_for(reader, HashedName("acc")), nullptr);
  globals.variables.emplace("acc", Data::make<double>(1.0));
  globals.variables.emplace("n", Data::make<double>(2.0));
  Data* acc = globals.find_for(reader, HashedName("acc"));
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc, &globals.variables.at("acc"));
  EXPECT_EQ(globals.find_for(other, HashedName("n")), &globals.variables.at("n"));
  // Many more names (the table grows and rehashes): remembered entries stay valid.
  for (int i = 0; i < 1000; ++i) {
    globals.variables.emplace("v" + std::to_string(i), Data::make<double>(i));
  }
  EXPECT_EQ(globals.find_for(reader, HashedName("acc")), &globals.variables.at("acc"));

  GlobalVariables moved = std::move(globals);
  EXPECT_EQ(moved.find_for(reader, HashedName("acc")), &moved.variables.at("acc"));
  // The store moved from answers from its own (now empty) table only.
  EXPECT_EQ(globals.find_for(other, HashedName("n")), nullptr);
  GlobalVariables assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.find_for(other, HashedName("n")), &assigned.variables.at("n"));
  EXPECT_EQ(moved.find_for(reader, HashedName("acc")), nullptr);
}

// A graph with thousands of variable nodes: every node keeps finding its own variable as the
// remembered answers grow in number.
TEST(BuiltinVariables, ManyVariableNodesEachFindTheirVariable) {
  GlobalVariables globals;
  for (int i = 0; i < 100; ++i) {
    globals.variables.emplace("v" + std::to_string(i), Data::make<std::int64_t>(i));
  }
  std::vector<std::uint64_t> nodes(5000);
  for (std::uint64_t& node : nodes) node = next_variable_node_id();
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const std::string name = "v" + std::to_string(i % 100);
      Data* found = globals.find_for(nodes[i], HashedName(name));
      ASSERT_EQ(found, &globals.variables.at(name)) << "pass " << pass << ", node " << i;
    }
  }
  GlobalVariables moved = std::move(globals);
  EXPECT_EQ(moved.find_for(nodes[7], HashedName("v7")), &moved.variables.at("v7"));
  EXPECT_EQ(globals.find_for(nodes[7], HashedName("v7")), nullptr);
}


// A run's kernels keep where the local variables sit: the answers follow the slots as a run
// fills them, as they are emptied between runs, when the state moves and when it runs a graph
// with other slots.
TEST(BuiltinVariables, LocalVariablesFollowTheStateSlots) {
  Fixture fx = make_fixture();
  auto chain = [](Doc& doc, const std::vector<std::string>& ids) {
    std::string from = "start";
    for (const std::string& id : ids) {
      doc.edge(from, from == "start" ? "exec" : "next", id, "exec");
      from = id;
    }
  };
  Doc first = start_doc();
  get_node(first, "get_x0", "variable/get/local/2", "var_name", "x");
  log_value(first, "log_x0", "get_x0");
  set_node(first, "set_x", "variable/set/local/2", "var_name", "x", 9);
  set_node(first, "set_y", "variable/set/local/2", "var_name", "y", 4);
  get_node(first, "get_x1", "variable/get/local/2", "var_name", "x");
  log_value(first, "log_x1", "get_x1");
  get_node(first, "get_y", "variable/get/local/2", "var_name", "y");
  log_value(first, "log_y", "get_y");
  chain(first, {"log_x0", "set_x", "set_y", "log_x1", "log_y"});
  Graph graph = load_ok(fx, std::move(first));

  auto run = [&](const Graph& g, GraphState& state) {
    auto ran = Runner::run_entry(g, state, graph_testing::key_of(g, "start"), {});
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : tb::error_fmt(ran.error()));
    return log_texts(state);
  };
  using Texts = std::vector<std::string>;
  GraphState state(graph);
  // Filled during the run, after the first get found nothing.
  EXPECT_EQ(run(graph, state), (Texts{"0.0", "9.0", "4.0"}));
  EXPECT_EQ(run(graph, state), (Texts{"9.0", "9.0", "4.0"}));
  state.memory_slots.clear();
  EXPECT_EQ(run(graph, state), (Texts{"0.0", "9.0", "4.0"}));
  GraphState moved = std::move(state);
  EXPECT_EQ(run(graph, moved), (Texts{"9.0", "9.0", "4.0"}));

  // Another graph, with more slots, on the same state; then the first one again.
  Doc second = start_doc();
  std::vector<std::string> steps;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "v" + std::to_string(i);
    set_node(second, "set_" + name, "variable/set/local/2", "var_name", name, i);
    steps.push_back("set_" + name);
  }
  for (int i = 0; i < 6; ++i) {
    const std::string name = "v" + std::to_string(i);
    get_node(second, "get_" + name, "variable/get/local/2", "var_name", name);
    log_value(second, "log_" + name, "get_" + name);
    steps.push_back("log_" + name);
  }
  chain(second, steps);
  Graph other = load_ok(fx, std::move(second));
  EXPECT_EQ(run(other, moved), (Texts{"0.0", "1.0", "2.0", "3.0", "4.0", "5.0"}));
  moved.memory_slots.clear();
  EXPECT_EQ(run(graph, moved), (Texts{"0.0", "9.0", "4.0"}));
}

}  // namespace
}  // namespace exec_graph_runner::builtin_testing
