#include "exec_graph_runner/builtin/variables.hpp"

#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/values/var_name.hpp"
#include "exec_graph_toolbox/identifiers.hpp"

namespace exec_graph_runner::builtin {

namespace {

using exec_graph_toolbox::fail;

constexpr const char* kGlobalSetText =
    "Sets the value of a global variable (accessible from anywhere).";
constexpr const char* kGlobalGetText =
    "Retrieves the value of a global variable (accessible from anywhere).";
constexpr const char* kLocalSetText =
    "Sets the value of a local variable (only accessible within the same function or macro).";
constexpr const char* kLocalGetText =
    "Retrieves the value of a local variable (only accessible within the same function or "
    "macro).";

bool is_set(VariableKind kind) {
  return kind == VariableKind::GlobalSet || kind == VariableKind::LocalSet;
}
bool is_local(VariableKind kind) {
  return kind == VariableKind::LocalSet || kind == VariableKind::LocalGet;
}

// A new default value of `type`, made under the registry's read lock.
Result<Data> default_of(const PinDataType& type, const SharedRegistry& registry) {
  Result<RegistryReadGuard> guard = registry.read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return guard->get().default_value(type);
}

// A set node's value input, or null where the general form must run (and word the failure).
[[gnu::always_inline]] inline const Data* set_value_input(const KernelCall& call) {
  if (call.input_count() < 2 || call.inputs[1]->is_null()) return nullptr;
  return call.inputs[1];
}

[[gnu::noinline]] void copy_counted(const Data& from, Data& to) { to = from.clone(); }

// `to = from.clone()`, with the common case (both hold their values themselves, or `to` is
// empty) inline: nothing is counted or released there, so the kernels call nothing.
[[gnu::always_inline]] inline void copy_value(const Data& from, Data& to) {
  if (from.is_inline() && holds_no_block(to)) {
    copy_inline(from, to);
    return;
  }
  copy_counted(from, to);
}

// The node bodies. Each kernel is the common case of its body's general form (a variable
// already there, a value at hand): it declines, having changed nothing, wherever that form has
// more to do, and the general form then takes the whole call. The global ones keep the id
// first, so a step that finds its variable remembered reads nothing else.
struct GlobalSetBody {
  std::uint64_t id;
  std::size_t hash;
  std::string key;
  Result<void> operator()(GraphRunContext& ctx) const {
    return run_global_set(HashedName(key, hash), ctx, id);
  }
  KernelAnswer kernel(const KernelCall& call) const {
    const Data* value = set_value_input(call);
    if (value == nullptr) return KernelCall::decline();
    Data* held = call.state.globals().find_for(id, key, hash);
    if (held == nullptr) return KernelCall::decline();
    copy_value(*value, *held);
    return call.proceed();
  }
};

struct GlobalGetBody {
  std::uint64_t id;
  std::size_t hash;
  std::string key;
  PinDataType type;
  SharedRegistry registry;
  Result<void> operator()(GraphRunContext& ctx) const {
    return run_global_get(HashedName(key, hash), type, registry, ctx, id);
  }
  KernelAnswer kernel(const KernelCall& call) const {
    if (call.output_count() == 0) return KernelCall::decline();
    const Data* held = call.state.globals().find_for(id, key, hash);
    if (held == nullptr) return KernelCall::decline();
    copy_value(*held, call.outputs[0]);
    return KernelCall::go(kNoIndex);  // a pure node: nothing to go on to
  }
};

struct LocalSetBody {
  Result<void> operator()(GraphRunContext& ctx) const { return run_local_set(ctx); }
  KernelAnswer kernel(const KernelCall& call) const {
    const Data* value = set_value_input(call);
    if (value == nullptr) return KernelCall::decline();
    Data* held = call.memory_slot(0);
    if (held == nullptr) return KernelCall::decline();
    copy_value(*value, *held);
    return call.proceed();
  }
};

struct LocalGetBody {
  PinDataType type;
  SharedRegistry registry;
  Result<void> operator()(GraphRunContext& ctx) const { return run_local_get(type, registry, ctx); }
  KernelAnswer kernel(const KernelCall& call) const {
    if (call.output_count() == 0) return KernelCall::decline();
    const Data* held = call.memory_slot(0);
    if (held == nullptr || held->is_null()) return KernelCall::decline();
    copy_value(*held, call.outputs[0]);
    return KernelCall::go(kNoIndex);  // a pure node: nothing to go on to
  }
};

template <class Body>
NodeRunner variable_runner(Body body) {
  return graph_runner(std::move(body),
                      [](const Body& held, const KernelCall& call) { return held.kernel(call); });
}

}  // namespace

NodeType variable_docs(VariableKind kind, NameForm form) {
  NodeType docs;
  const char* text = kind == VariableKind::GlobalSet   ? kGlobalSetText
                     : kind == VariableKind::GlobalGet ? kGlobalGetText
                     : kind == VariableKind::LocalSet  ? kLocalSetText
                                                       : kLocalGetText;
  docs.set_description(text);
  const char* name_text = form == NameForm::Legacy ? "Variable name." : "";
  if (is_set(kind)) {
    docs.add_inflow("flow", "").add_outflow("flow", "");
    docs.add_input("Name", name_text).add_input("Value", "New value of the variable.");
  } else {
    docs.add_input("Name", name_text);
    docs.add_output("Value", "Value of the variable.");
  }
  return docs;
}

Result<void> validate_variable_name(std::string_view name) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find("::", start);
    std::string_view piece =
        name.substr(start, end == std::string_view::npos ? name.npos : end - start);
    if (auto valid = exec_graph_toolbox::validate_identifier(piece); !valid) {
      return fail(std::string(exec_graph_toolbox::identifier_error_text(valid.error())));
    }
    if (end == std::string_view::npos) return {};
    start = end + 2;
  }
}

Result<std::string> variable_key(const Data& name_constant, NameForm form, bool local,
                                 std::optional<std::string_view> scope) {
  if (name_constant.is_null()) return fail("variable name missing");
  const std::string* text = nullptr;
  if (form == NameForm::Current) {
    const VarName* name = name_constant.downcast_ref<VarName>();
    if (name == nullptr) return fail("variable name doesn't have correct type");
    text = &name->name;
  } else {
    text = name_constant.downcast_ref<std::string>();
    if (text == nullptr) return fail("variable name is not a string");
  }
  if (auto valid = validate_variable_name(*text); !valid) return std::unexpected(valid.error());
  if (local && scope) return std::string(*scope) + "::" + *text;
  return *text;
}

Signature VariableNodeBase::signature(const Registry& registry) const {
  const PinDataType name_type = form_ == NameForm::Current
                                    ? registered_type<VarName>(registry, "var_name")
                                    : registered_type<std::string>(registry, "string");
  Signature s;
  if (is_set(kind_)) {
    s.inputs = {pins::flow(), pins::data(name_type, true), pins::wildcard(0, PinContainer::Any)};
    s.outputs = {pins::flow()};
  } else {
    s.inputs = {pins::data(name_type, true)};
    s.outputs = {pins::wildcard(0, PinContainer::Any)};
  }
  return s;
}

Result<NodeInstance> VariableNodeBase::build(BuildContext& context) const {
  if (context.input_count() == 0) {
    exec_graph_toolbox::invariant_failed("variable node built without its `Name` input");
  }
  const bool local = is_local(kind_);
  std::optional<std::string_view> scope;
  GraphBuildContext* graph = nullptr;
  if (local || !is_set(kind_)) {
    Result<GraphBuildContext*> extended = require_graph_build_context(context);
    if (!extended) return std::unexpected(std::move(extended.error()));
    graph = *extended;
    // The builder hands the macro or function instance a node belongs to as its extra text.
    if (local && graph->extra_text) scope = *graph->extra_text;
  }
  Result<std::string> key = variable_key(context.input_pin(0).constant, form_, local, scope);
  if (!key) return std::unexpected(std::move(key.error()));

  switch (kind_) {
    case VariableKind::GlobalSet: {
      const std::size_t hash = HashedName(*key).hash;
      return sync_instance(
          variable_runner(GlobalSetBody{next_variable_node_id(), hash, std::move(*key)}));
    }
    case VariableKind::GlobalGet: {
      PinDataType type = required_output_type(*graph, 0, "variable get node");
      const std::size_t hash = HashedName(*key).hash;
      return sync_instance(variable_runner(GlobalGetBody{
          next_variable_node_id(), hash, std::move(*key), std::move(type), context.registry()}));
    }
    case VariableKind::LocalSet:
      return NodeInstance{
          node_instance::Sync{variable_runner(LocalSetBody{}), {MemoryRequest{*key}}}};
    case VariableKind::LocalGet: {
      PinDataType type = required_output_type(*graph, 0, "variable get node");
      return NodeInstance{node_instance::Sync{
          variable_runner(LocalGetBody{std::move(type), context.registry()}),
          {MemoryRequest{*key}}}};
    }
  }
  exec_graph_toolbox::invariant_failed("unknown variable node kind");
}

[[gnu::noinline]] Result<void> run_global_set(const HashedName& key, GraphRunContext& ctx,
                                              std::uint64_t node_id) {
  Result<const Data*> value = ctx.input_value(1);
  if (!value) return std::unexpected(std::move(value.error()));
  Data stored = (*value)->clone();
  GlobalVariables& globals = ctx.state().globals();
  if (Data* held = node_id != 0 ? globals.find_for(node_id, key) : nullptr) {
    *held = std::move(stored);
    return {};
  }
  auto it = globals.variables.find(key);
  if (it == globals.variables.end()) {
    globals.variables.emplace(std::string(key.name), std::move(stored));
  } else {
    it->second = std::move(stored);
  }
  return {};
}

[[gnu::noinline]] Result<void> run_global_get(const HashedName& key, const PinDataType& type,
                                              const SharedRegistry& registry, GraphRunContext& ctx,
                                              std::uint64_t node_id) {
  GlobalVariables& globals = ctx.state().globals();
  const Data* held = nullptr;
  if (node_id != 0) {
    held = globals.find_for(node_id, key);
  } else if (auto it = globals.variables.find(key); it != globals.variables.end()) {
    held = &it->second;
  }
  if (held != nullptr) {
    if (Data* slot = ctx.output_slot(0)) {
      *slot = held->clone();
      return {};
    }
    return ctx.set_output(0, held->clone());
  }
  // Lock order: global variables, then registry.
  Result<Data> made = default_of(type, registry);
  if (!made) return std::unexpected(std::move(made.error()));
  return ctx.set_output(0, std::move(*made));
}

[[gnu::noinline]] Result<void> run_local_set(GraphRunContext& ctx) {
  Result<const Data*> value = ctx.input_value(1);
  if (!value) return std::unexpected(std::move(value.error()));
  // A variable set before is replaced where it is.
  if (Data* held = ctx.memory_slot(0)) {
    *held = (*value)->clone();
    return {};
  }
  return ctx.set_memory(0, (*value)->clone());
}

[[gnu::noinline]] Result<void> run_local_get(const PinDataType& type,
                                             const SharedRegistry& registry, GraphRunContext& ctx) {
  Result<const Data*> held = ctx.memory(0);
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held != nullptr && !(*held)->is_null()) {
    if (Data* slot = ctx.output_slot(0)) {
      *slot = (*held)->clone();
      return {};
    }
    return ctx.set_output(0, (*held)->clone());
  }
  Result<Data> made = default_of(type, registry);
  if (!made) return std::unexpected(std::move(made.error()));
  return ctx.set_output(0, std::move(*made));
}

}  // namespace exec_graph_runner::builtin
