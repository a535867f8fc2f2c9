#pragma once
// Operator records of the graph traits "Eq", "Ord", "NaN", "ToString", "Lerp" and "Slerp".
//
// One record per value type that has the trait, made only of plain operations. Each
// operation made for one value type first checks that every operand is of that type and
// fails with "invalid type" otherwise. A record type's type identifier is the
// `GraphTraitId` of its trait.

#include <string>

#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner::nodes::operators {

using exec_graph_toolbox::Result;

inline constexpr const char* kInvalidType = "invalid type";

using CompareOp = Result<bool> (*)(DataRef a, DataRef b);
using CheckOp = Result<bool> (*)(DataRef value);
using ToStringOp = Result<std::string> (*)(DataRef value);
// Returns a new value of the operands' type.
using InterpolateOp = Result<Data> (*)(DataRef a, DataRef b, double alpha);

namespace eq {
struct ReflectEq {
  CompareOp eq;
  CompareOp ne;
};
}  // namespace eq

namespace ord {
struct ReflectOrd {
  CompareOp lt;
  CompareOp le;
  CompareOp gt;
  CompareOp ge;
};
}  // namespace ord

namespace nan {
struct ReflectCheckNaN {
  CheckOp is_nan;
  CheckOp is_finite;
};
}  // namespace nan

namespace to_string {
struct ReflectToString {
  ToStringOp to_string;
};
}  // namespace to_string

namespace lerp {
struct ReflectLerp {
  InterpolateOp lerp;
};
struct ReflectSlerp {
  InterpolateOp slerp;
};
}  // namespace lerp

}  // namespace exec_graph_runner::nodes::operators

namespace exec_graph_runner {
using nodes::operators::eq::ReflectEq;
using nodes::operators::lerp::ReflectLerp;
using nodes::operators::lerp::ReflectSlerp;
using nodes::operators::nan::ReflectCheckNaN;
using nodes::operators::ord::ReflectOrd;
using nodes::operators::to_string::ReflectToString;
}  // namespace exec_graph_runner
