#pragma once
// Node signatures: the ordered input and output pins of a node type with the
// traits its wildcards must implement, and the check of a node's actual pins.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "exec_graph_toolbox/identifiers.hpp"
#include "exec_graph_toolbox/type_registry.hpp"
#include "exec_graph_toolbox/versions/data_type_spec.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_6_0.hpp"

namespace exec_graph_toolbox {

// One, or ZeroOrMore for a variadic pin; the same enumeration as pin specifications.
using PinCount = versions::node_spec_v0_6_0::PinCount;

struct SigAny {
  bool operator==(const SigAny&) const = default;
};
struct SigAnyOrFlow {
  bool operator==(const SigAnyOrFlow&) const = default;
};
struct SigWildcard {
  uint8_t idx = 0;
  bool operator==(const SigWildcard&) const = default;
};
struct SigFlow {
  bool operator==(const SigFlow&) const = default;
};
struct SigScalar {
  ScalarDataTypeIdx scalar = 0;
  bool operator==(const SigScalar&) const = default;
};
using SignaturePinType = std::variant<SigAny, SigAnyOrFlow, SigWildcard, SigFlow, SigScalar>;

struct SignaturePin {
  PinCount count = PinCount::One;
  uint32_t default_count = 0;  // carried, never checked
  SignaturePinType type = SigFlow{};
  bool is_const = false;
  PinContainer container = PinContainer::Single;
  bool operator==(const SignaturePin&) const = default;
};

struct TraitRequirement {
  uint8_t wildcard = 0;
  std::string trait_name;
  bool operator==(const TraitRequirement&) const = default;
};

struct Signature {
  std::vector<SignaturePin> inputs;
  std::vector<SignaturePin> outputs;
  std::vector<TraitRequirement> trait_requirements;
  bool operator==(const Signature&) const = default;
};

// Builders: append at the end and hand the signature back, so calls chain.
SignaturePin signature_pin_from_type(const PinDataType& type);
Signature signature_input(Signature signature, const PinDataType& type);
Signature signature_inputs(Signature signature, std::span<const PinDataType> types);
Signature signature_input_pin(Signature signature, SignaturePin pin);
Signature signature_output(Signature signature, const PinDataType& type);
Signature signature_outputs(Signature signature, std::span<const PinDataType> types);
Signature signature_output_pin(Signature signature, SignaturePin pin);
Signature signature_require_trait(Signature signature, uint8_t wildcard, std::string trait_name);

// One pin of a node as it stands in a graph; the name is used only in messages.
struct ActualPin {
  PinDataType type;
  std::string name;
};

// Wildcard number -> bound element data type, ascending.
using WildcardBindings = std::map<uint8_t, ScalarDataTypeIdx>;

struct SignatureError {
  enum class Kind : uint8_t { InvalidSpec, Mismatch };
  Kind kind = Kind::Mismatch;
  std::string message;
  // "invalid spec: <message>" or the message alone.
  std::string text() const;
  bool operator==(const SignatureError&) const = default;
};

std::expected<WildcardBindings, SignatureError> check_signature(const ToolboxRegistry& registry,
                                                                const Signature& signature,
                                                                std::span<const ActualPin> inputs,
                                                                std::span<const ActualPin> outputs);

// The error of turning a data type name of a specification into a registered type;
// its text is versions::data_type_error_text.
using DataTypeLookupError = versions::DataTypeError;

// Looks a specification's data type name up as one plain registered type.
std::expected<ScalarDataTypeIdx, DataTypeLookupError> lookup_scalar_data_type(
    const ToolboxRegistry& registry, std::string_view name);

std::expected<SignaturePin, DataTypeLookupError> signature_pin_from_spec(
    const versions::node_spec_v0_6_0::PinSpec& spec, const ToolboxRegistry& registry);
// Inputs then outputs, in order; the first conversion error wins.
std::expected<Signature, DataTypeLookupError> signature_from_node_spec(
    const versions::node_spec_v0_6_0::NodeSpec& spec, const ToolboxRegistry& registry);

}  // namespace exec_graph_toolbox
