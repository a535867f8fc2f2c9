#include "exec_graph_toolbox/signature.hpp"

#include <fmt/format.h>

namespace exec_graph_toolbox {

SignaturePin signature_pin_from_type(const PinDataType& type) {
  SignaturePin pin;
  if (std::holds_alternative<PinFlow>(type)) {
    pin.type = SigFlow{};
    pin.container = PinContainer::Single;
  } else if (const auto* w = std::get_if<PinWildcard>(&type)) {
    pin.type = SigWildcard{w->idx};
    pin.container = w->container;
  } else {
    const auto& c = std::get<PinConcrete>(type);
    pin.type = SigScalar{c.scalar};
    pin.container = c.container;
  }
  return pin;
}

Signature signature_input(Signature signature, const PinDataType& type) {
  signature.inputs.push_back(signature_pin_from_type(type));
  return signature;
}

Signature signature_inputs(Signature signature, std::span<const PinDataType> types) {
  for (const auto& type : types) signature.inputs.push_back(signature_pin_from_type(type));
  return signature;
}

Signature signature_input_pin(Signature signature, SignaturePin pin) {
  signature.inputs.push_back(std::move(pin));
  return signature;
}

Signature signature_output(Signature signature, const PinDataType& type) {
  signature.outputs.push_back(signature_pin_from_type(type));
  return signature;
}

Signature signature_outputs(Signature signature, std::span<const PinDataType> types) {
  for (const auto& type : types) signature.outputs.push_back(signature_pin_from_type(type));
  return signature;
}

Signature signature_output_pin(Signature signature, SignaturePin pin) {
  signature.outputs.push_back(std::move(pin));
  return signature;
}

Signature signature_require_trait(Signature signature, uint8_t wildcard, std::string trait_name) {
  signature.trait_requirements.push_back(TraitRequirement{wildcard, std::move(trait_name)});
  return signature;
}

std::string SignatureError::text() const {
  if (kind == Kind::InvalidSpec) return "invalid spec: " + message;
  return message;
}

namespace {

// A type reduced to its kind and payload, for comparison and messages.
struct KindedType {
  enum class Kind : uint8_t { Flow, Wildcard, Data };
  Kind kind = Kind::Flow;
  uint32_t value = 0;  // wildcard number or data type index
  bool operator==(const KindedType&) const = default;
};

KindedType kinded(const PinDataType& type) {
  if (std::holds_alternative<PinFlow>(type)) return {KindedType::Kind::Flow, 0};
  if (const auto* w = std::get_if<PinWildcard>(&type)) return {KindedType::Kind::Wildcard, w->idx};
  return {KindedType::Kind::Data, std::get<PinConcrete>(type).scalar};
}

PinContainer container_of(const PinDataType& type) {
  if (const auto* w = std::get_if<PinWildcard>(&type)) return w->container;
  if (const auto* c = std::get_if<PinConcrete>(&type)) return c->container;
  return PinContainer::Single;
}

std::string pin_type_text(const ToolboxRegistry& registry, KindedType type, bool is_const,
                          PinContainer container) {
  std::string base;
  switch (type.kind) {
    case KindedType::Kind::Flow:
      base = "flow";
      break;
    case KindedType::Kind::Wildcard:
      base = fmt::format("wildcard/{}", type.value);
      break;
    case KindedType::Kind::Data: {
      auto name = registry_type_name(registry, type.value);
      base = name ? std::string(*name) : std::string("unknown");
      break;
    }
  }
  switch (container) {
    case PinContainer::Single:
      break;
    case PinContainer::Option:
      base = "option<" + base + ">";
      break;
    case PinContainer::Array:
      base = "array<" + base + ">";
      break;
    case PinContainer::Any:
      base = "any<" + base + ">";
      break;
  }
  if (is_const) base = "const " + base;
  return base;
}

SignatureError invalid_spec(std::string message) {
  return SignatureError{SignatureError::Kind::InvalidSpec, std::move(message)};
}
SignatureError mismatch(std::string message) {
  return SignatureError{SignatureError::Kind::Mismatch, std::move(message)};
}

std::expected<void, SignatureError> check_pins(const ToolboxRegistry& registry,
                                               std::span<const SignaturePin> pins,
                                               std::span<const ActualPin> actual,
                                               std::string_view kind_word,
                                               WildcardBindings& bindings) {
  const SignaturePin* variadic = nullptr;
  size_t fixed = 0;
  for (const auto& pin : pins) {
    bool is_variadic = pin.count == PinCount::ZeroOrMore;
    if (variadic) {
      if (is_variadic)
        return std::unexpected(
            invalid_spec(fmt::format("must only have one variadic {}", kind_word)));
      return std::unexpected(invalid_spec(fmt::format("variadic {} must be last", kind_word)));
    }
    if (is_variadic) {
      variadic = &pin;
    } else {
      ++fixed;
    }
  }

  if (variadic && actual.size() < fixed) {
    return std::unexpected(
        mismatch(fmt::format("expected at least {} {}s, got {}", fixed, kind_word, actual.size())));
  }
  if (!variadic && actual.size() != fixed) {
    return std::unexpected(
        mismatch(fmt::format("expected {} {}s, got {}", fixed, kind_word, actual.size())));
  }

  auto check_pair = [&](const SignaturePin& pin,
                        const ActualPin& pin_actual) -> std::expected<void, SignatureError> {
    KindedType got = kinded(pin_actual.type);
    PinContainer got_container = container_of(pin_actual.type);
    KindedType expected;
    if (std::holds_alternative<SigAny>(pin.type) ||
        std::holds_alternative<SigAnyOrFlow>(pin.type)) {
      expected = got;
    } else if (std::holds_alternative<SigFlow>(pin.type)) {
      expected = {KindedType::Kind::Flow, 0};
    } else if (const auto* s = std::get_if<SigScalar>(&pin.type)) {
      expected = {KindedType::Kind::Data, s->scalar};
    } else {
      uint8_t w = std::get<SigWildcard>(pin.type).idx;
      if (auto it = bindings.find(w); it != bindings.end()) {
        expected = {KindedType::Kind::Data, it->second};
      } else if (const auto* c = std::get_if<PinConcrete>(&pin_actual.type)) {
        bindings.emplace(w, c->scalar);
        expected = {KindedType::Kind::Data, c->scalar};
      } else {
        expected = {KindedType::Kind::Wildcard, w};
      }
    }
    bool container_ok = pin.container == PinContainer::Any || pin.container == got_container;
    if (expected == got && container_ok) return {};
    return std::unexpected(mismatch(
        fmt::format("wrong type for {} `{}`: expected {}, got {}", kind_word, pin_actual.name,
                    pin_type_text(registry, expected, pin.is_const, pin.container),
                    pin_type_text(registry, got, false, got_container))));
  };

  size_t next = 0;
  for (const auto& pin : pins) {
    if (pin.count == PinCount::ZeroOrMore) {
      while (next < actual.size()) {
        if (auto ok = check_pair(pin, actual[next++]); !ok) return ok;
      }
    } else {
      if (auto ok = check_pair(pin, actual[next++]); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

std::expected<WildcardBindings, SignatureError> check_signature(
    const ToolboxRegistry& registry, const Signature& signature, std::span<const ActualPin> inputs,
    std::span<const ActualPin> outputs) {
  WildcardBindings bindings;
  if (auto ok = check_pins(registry, signature.inputs, inputs, "input", bindings); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_pins(registry, signature.outputs, outputs, "output", bindings); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  for (const auto& [wildcard, index] : bindings) {
    auto name = registry_type_name(registry, index);
    for (const auto& requirement : signature.trait_requirements) {
      if (requirement.wildcard != wildcard) continue;
      // An index outside the table implements nothing; it only shows as "<unknown>".
      if (name && registry_type_implements(registry, index, requirement.trait_name)) continue;
      return std::unexpected(mismatch(fmt::format("type `{}` does not implement `{}`",
                                                  name ? *name : std::string_view("<unknown>"),
                                                  requirement.trait_name)));
    }
  }
  return bindings;
}

std::expected<ScalarDataTypeIdx, DataTypeLookupError> lookup_scalar_data_type(
    const ToolboxRegistry& registry, std::string_view name) {
  auto parsed = parse_data_type(name);
  if (!parsed) {
    return std::unexpected<DataTypeLookupError>(
        versions::data_type_error::InvalidName{std::string(name)});
  }
  std::string written = data_type_name(*parsed);
  auto resolved = resolve_type_name(registry, *parsed);
  if (!resolved) {
    return std::unexpected<DataTypeLookupError>(versions::data_type_error::NotFound{written});
  }
  auto wrong = [&](TypeNameError reason) -> std::unexpected<DataTypeLookupError> {
    return std::unexpected<DataTypeLookupError>(
        versions::data_type_error::WrongKind{std::move(written), reason});
  };
  if (std::holds_alternative<PinFlow>(*resolved)) return wrong(TypeNameError::UnexpectedFlow);
  if (std::holds_alternative<PinWildcard>(*resolved)) {
    return wrong(TypeNameError::UnexpectedWildcard);
  }
  const auto& concrete = std::get<PinConcrete>(*resolved);
  if (concrete.container != PinContainer::Single) return wrong(TypeNameError::InvalidContainer);
  return concrete.scalar;
}

std::expected<SignaturePin, DataTypeLookupError> signature_pin_from_spec(
    const versions::node_spec_v0_6_0::PinSpec& spec, const ToolboxRegistry& registry) {
  namespace pt = versions::node_spec_v0_6_0::pin_type;
  SignaturePin pin;
  if (std::holds_alternative<pt::Flow>(spec.pin_type)) {
    pin.type = SigFlow{};
  } else if (const auto* data = std::get_if<pt::Data>(&spec.pin_type)) {
    auto scalar = lookup_scalar_data_type(registry, data->name);
    if (!scalar) return std::unexpected(std::move(scalar.error()));
    pin.type = SigScalar{*scalar};
  } else if (const auto* w = std::get_if<pt::Wildcard>(&spec.pin_type)) {
    pin.type = SigWildcard{w->index};
  } else if (std::holds_alternative<pt::UserDefined>(spec.pin_type)) {
    pin.type = SigAny{};
  } else {
    pin.type = SigAnyOrFlow{};
  }
  pin.count = spec.count;
  pin.default_count = spec.default_count.value_or(0);
  pin.is_const = spec.is_const;
  pin.container = spec.container;
  return pin;
}

std::expected<Signature, DataTypeLookupError> signature_from_node_spec(
    const versions::node_spec_v0_6_0::NodeSpec& spec, const ToolboxRegistry& registry) {
  Signature signature;
  for (const auto& input : spec.inputs) {
    auto pin = signature_pin_from_spec(input, registry);
    if (!pin) return std::unexpected(std::move(pin.error()));
    signature = signature_input_pin(std::move(signature), std::move(*pin));
  }
  for (const auto& output : spec.outputs) {
    auto pin = signature_pin_from_spec(output, registry);
    if (!pin) return std::unexpected(std::move(pin.error()));
    signature = signature_output_pin(std::move(signature), std::move(*pin));
  }
  return signature;
}

}  // namespace exec_graph_toolbox
