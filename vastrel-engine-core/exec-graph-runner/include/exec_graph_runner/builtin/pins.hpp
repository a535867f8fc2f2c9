#pragma once
// Signature pins of the built-in nodes, spelled the way their tables read.

#include <cstdint>

#include "exec_graph_toolbox/signature.hpp"

namespace exec_graph_runner::builtin::pins {

using exec_graph_toolbox::PinContainer;
using exec_graph_toolbox::PinDataType;
using exec_graph_toolbox::SignaturePin;

inline SignaturePin flow() { return SignaturePin{}; }

// One pin of a concrete type (its container included).
inline SignaturePin data(const PinDataType& type, bool is_const = false) {
  SignaturePin pin = exec_graph_toolbox::signature_pin_from_type(type);
  pin.is_const = is_const;
  return pin;
}

inline SignaturePin wildcard(std::uint8_t index, PinContainer container = PinContainer::Single) {
  SignaturePin pin;
  pin.type = exec_graph_toolbox::SigWildcard{index};
  pin.container = container;
  return pin;
}

inline SignaturePin user_defined(PinContainer container = PinContainer::Any) {
  SignaturePin pin;
  pin.type = exec_graph_toolbox::SigAny{};
  pin.container = container;
  return pin;
}

inline SignaturePin user_defined_or_flow(PinContainer container = PinContainer::Any) {
  SignaturePin pin;
  pin.type = exec_graph_toolbox::SigAnyOrFlow{};
  pin.container = container;
  return pin;
}

// The same pin matching zero or more further pins.
inline SignaturePin zero_or_more(SignaturePin pin, std::uint32_t default_count) {
  pin.count = exec_graph_toolbox::PinCount::ZeroOrMore;
  pin.default_count = default_count;
  return pin;
}

}  // namespace exec_graph_runner::builtin::pins
