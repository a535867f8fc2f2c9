// NodeType description exports: a host describes a C-implemented node type here before it
// registers it.
#include "node_type.hpp"

namespace ve = vastrel_engine;
namespace tb = exec_graph_toolbox;

namespace vastrel_engine {

namespace {

tb::SignaturePin pin_from_type(const PinDataType& type) {
  tb::SignaturePin pin;
  pin.count = tb::PinCount::One;
  pin.default_count = 0;
  pin.is_const = false;
  if (std::holds_alternative<tb::PinFlow>(type)) {
    pin.type = tb::SigFlow{};
    pin.container = tb::PinContainer::Single;
  } else if (const auto* w = std::get_if<tb::PinWildcard>(&type)) {
    pin.type = tb::SigWildcard{w->idx};
    pin.container = w->container;
  } else {
    const auto& c = std::get<tb::PinConcrete>(type);
    pin.type = tb::SigScalar{c.scalar};
    pin.container = c.container;
  }
  return pin;
}

}  // namespace

Result<tb::SignaturePin> pin_schema_to_pin(const VSR_PinSchema& schema) {
  std::optional<PinDataType> data_type = decode_data_type(schema.data_type);
  tb::SignaturePin pin;
  switch (schema.kind) {
    case VSR_PIN_KIND_DATA: {
      if (!data_type) return tb::fail("type id not defined for concrete kind");
      if (std::holds_alternative<tb::PinFlow>(*data_type)) return tb::fail("unexpected flow");
      if (std::holds_alternative<tb::PinWildcard>(*data_type)) {
        return tb::fail("unexpected wildcard");
      }
      const auto& c = std::get<tb::PinConcrete>(*data_type);
      if (c.container != tb::PinContainer::Single) return tb::fail("invalid container");
      pin.type = tb::SigScalar{c.scalar};
      break;
    }
    case VSR_PIN_KIND_WILDCARD:
      if (data_type) {
        if (encode_data_type(*data_type) >= 256) return tb::fail("wildcard argument is too large");
        return tb::fail("type id should not be defined unless kind is concrete");
      }
      pin.type = tb::SigWildcard{0};
      break;
    case VSR_PIN_KIND_FLOW:
    case VSR_PIN_KIND_USER_DEFINED:
    case VSR_PIN_KIND_USER_DEFINED_OR_FLOW:
      if (data_type) return tb::fail("type id should not be defined unless kind is concrete");
      if (schema.kind == VSR_PIN_KIND_FLOW) {
        pin.type = tb::SigFlow{};
      } else if (schema.kind == VSR_PIN_KIND_USER_DEFINED) {
        pin.type = tb::SigAny{};
      } else {
        pin.type = tb::SigAnyOrFlow{};
      }
      break;
    default:
      return tb::fail("invalid pin kind");
  }
  if (schema.container < VSR_PIN_CONTAINER_SINGLE || schema.container > VSR_PIN_CONTAINER_ANY) {
    return tb::fail("invalid container");
  }
  pin.count = schema.count == VSR_PIN_COUNT_ONE ? tb::PinCount::One : tb::PinCount::ZeroOrMore;
  pin.default_count = 0;
  pin.is_const = schema.is_const != 0;
  pin.container = static_cast<tb::PinContainer>(schema.container - VSR_PIN_CONTAINER_SINGLE);
  return pin;
}

exec_graph_runner::NodeType node_type_docs(const VSR_NodeType& description) {
  exec_graph_runner::NodeType docs;
  docs.set_label(description.label);
  docs.set_description(description.description);
  for (const PinEntry& pin : description.inputs) {
    if (pin.is_flow()) {
      docs.add_inflow(pin.name, pin.description);
    } else {
      docs.add_input(pin.name, pin.description);
    }
  }
  for (const PinEntry& pin : description.outputs) {
    if (pin.is_flow()) {
      docs.add_outflow(pin.name, pin.description);
    } else {
      docs.add_output(pin.name, pin.description);
    }
  }
  return docs;
}

}  // namespace vastrel_engine

namespace {

void add_pin_from_type(VSR_NodeType* node_type, VSR_FfiDataType type, const char* name,
                       const char* description, bool input) {
  ve::guarded([&] {
    if (node_type == nullptr) return;
    std::optional<ve::PinDataType> decoded = ve::decode_data_type(type);
    if (!decoded) return;
    ve::PinEntry entry{ve::text_in(name), ve::pin_from_type(*decoded), ve::text_in(description)};
    (input ? node_type->inputs : node_type->outputs).push_back(std::move(entry));
  });
}

bool add_pin_from_schema(VSR_NodeType* node_type, const VSR_PinSchema* schema, const char* name,
                         const char* description, bool input) {
  return ve::guarded([&] {
    if (node_type == nullptr || schema == nullptr) {
      ve::set_null_pointer_error();
      return false;
    }
    auto pin = ve::pin_schema_to_pin(*schema);
    if (!pin) {
      ve::set_last_error(std::move(pin.error()));
      return false;
    }
    ve::PinEntry entry{ve::text_in(name), *pin, ve::text_in(description)};
    (input ? node_type->inputs : node_type->outputs).push_back(std::move(entry));
    return true;
  });
}

}  // namespace

extern "C" {

VSR_API VSR_NodeType* VSR_NodeType_new(const char* id) {
  return ve::guarded([&] {
    auto* node_type = new VSR_NodeType;
    node_type->id = ve::text_in(id);
    return node_type;
  });
}

VSR_API void VSR_NodeType_set_label(VSR_NodeType* node_type, const char* text) {
  ve::guarded([&] {
    if (node_type != nullptr) node_type->label = ve::text_in(text);
  });
}

VSR_API void VSR_NodeType_set_description(VSR_NodeType* node_type, const char* text) {
  ve::guarded([&] {
    if (node_type != nullptr) node_type->description = ve::text_in(text);
  });
}

VSR_API void VSR_NodeType_add_input(VSR_NodeType* node_type, VSR_FfiDataType type, const char* name,
                                    const char* description) {
  add_pin_from_type(node_type, type, name, description, true);
}

VSR_API void VSR_NodeType_add_output(VSR_NodeType* node_type, VSR_FfiDataType type,
                                     const char* name, const char* description) {
  add_pin_from_type(node_type, type, name, description, false);
}

VSR_API bool VSR_NodeType_add_input_schema(VSR_NodeType* node_type, const VSR_PinSchema* schema,
                                           const char* name, const char* description) {
  return add_pin_from_schema(node_type, schema, name, description, true);
}

VSR_API bool VSR_NodeType_add_output_schema(VSR_NodeType* node_type, const VSR_PinSchema* schema,
                                            const char* name, const char* description) {
  return add_pin_from_schema(node_type, schema, name, description, false);
}

VSR_API void VSR_NodeType_set_user_data(VSR_NodeType* node_type, void* user_data,
                                        VSR_FreeFn free_fn) {
  ve::guarded([&] {
    if (node_type == nullptr) return;
    node_type->user_data = std::make_shared<ve::HostPointer>(user_data, free_fn);
  });
}

VSR_API void VSR_NodeType_set_builder(VSR_NodeType* node_type, VSR_BuilderFn builder) {
  if (node_type != nullptr) node_type->builder = builder;
}

VSR_API void VSR_NodeType_set_event_emitter(VSR_NodeType* node_type) {
  if (node_type != nullptr) node_type->runner_choice = ve::RunnerChoice::EventEmitter;
}

VSR_API void VSR_NodeType_set_runner(VSR_NodeType* node_type, VSR_RunnerFn runner) {
  if (node_type == nullptr) return;
  node_type->runner_choice = ve::RunnerChoice::Runner;
  node_type->runner = runner;
}

VSR_API void VSR_NodeType_free(VSR_NodeType* node_type) {
  ve::guarded([&] { delete node_type; });
}

}  // extern "C"
