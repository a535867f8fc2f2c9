#include "exec_graph_runner/registration/node_registration.hpp"

#include <cstdint>
#include <string>

#include "exec_graph_runner/builtin/bitmasks.hpp"
#include "exec_graph_runner/builtin/enums.hpp"
#include "exec_graph_runner/containers/array_nodes.hpp"
#include "exec_graph_runner/containers/option_nodes.hpp"
#include "exec_graph_runner/core_functions.hpp"
#include "exec_graph_runner/geometry.hpp"
#include "exec_graph_runner/geometry_value.hpp"
#include "exec_graph_runner/pure_node.hpp"
#include "exec_graph_runner/trait_node.hpp"

namespace exec_graph_runner::registration {

NodeType& register_documented_node(Registry& registry, std::string_view id,
                                   std::unique_ptr<NodeDef> definition, NodeType docs,
                                   std::string_view label, std::optional<CoreCategory> category,
                                   std::string_view deprecated) {
  NodeType& entry = registry.register_node(id, std::move(definition));
  entry.apply_docs(std::move(docs));
  if (!label.empty()) entry.set_label(label);
  if (category) entry.set_category(*category);
  if (!deprecated.empty()) entry.set_deprecated(deprecated);
  return entry;
}

namespace {

using I = std::int64_t;
using F = double;
using S = std::string;

template <class Node, class Fn>
void add(Registry& registry, std::string_view id, Fn fn) {
  registry.register_node(id, std::make_unique<Node>(fn));
}

void integer_nodes(Registry& r) {
  using namespace core;
  add<VariadicFoldNode<I>>(r, "math/integer/add", &integer_add);
  add<VariadicFoldNode<I>>(r, "math/integer/sub", &integer_sub);
  add<VariadicFoldNode<I>>(r, "math/integer/mul", &integer_mul);
  add<VariadicFoldNode<I>>(r, "math/integer/div", &integer_div);
  add<VariadicFoldNode<I>>(r, "math/integer/min", &integer_min);
  add<VariadicFoldNode<I>>(r, "math/integer/max", &integer_max);
  add<PureFnNode<I, I, I>>(r, "math/integer/rem", &integer_rem);
  add<PureFnNode<I, I, I>>(r, "math/integer/pow", &integer_pow);
  add<PureFnNode<I, I, I, I>>(r, "math/integer/clamp", &integer_clamp);
  add<PureFnNode<I, I>>(r, "literal/integer", &integer_literal);
  add<PureFnNode<I, I>>(r, "math/integer/neg", &integer_neg);
  add<PureFnNode<I, I>>(r, "math/integer/abs", &integer_abs);
  add<PureFnNode<I, I>>(r, "math/integer/sign", &integer_sign);
  add<ArrayIndexFnNode<I>>(r, "math/integer/min_of_array", &integer_min_of_array);
  add<ArrayIndexFnNode<I>>(r, "math/integer/max_of_array", &integer_max_of_array);
  add<ArrayReduceFnNode<I, I>>(r, "math/integer/sum_of_array", &integer_sum_of_array);
}

void float_nodes(Registry& r) {
  using namespace core;
  add<VariadicFoldNode<F>>(r, "math/float/add", &float_add);
  add<VariadicFoldNode<F>>(r, "math/float/sub", &float_sub);
  add<VariadicFoldNode<F>>(r, "math/float/mul", &float_mul);
  add<VariadicFoldNode<F>>(r, "math/float/div", &float_div);
  add<VariadicFoldNode<F>>(r, "math/float/min", &float_min);
  add<VariadicFoldNode<F>>(r, "math/float/max", &float_max);
  add<PureFnNode<F, F, F>>(r, "math/float/rem", &float_rem);
  add<PureFnNode<F, F, F>>(r, "math/float/pow", &float_pow);
  add<PureFnNode<F, F, F>>(r, "math/float/log", &float_log);
  add<PureFnNode<F, F, F>>(r, "math/float/atan2", &float_atan2);
  add<PureFnNode<F, F, F>>(r, "math/float/hypot", &float_hypot);
  add<PureFnNode<F, F, F, F>>(r, "math/float/clamp", &float_clamp);
  const std::pair<std::string_view, Result<F> (*)(const F&)> unary[] = {
      {"literal/float", &float_literal},     {"math/float/neg", &float_neg},
      {"math/float/abs", &float_abs},        {"math/float/sign", &float_sign},
      {"math/float/floor", &float_floor},    {"math/float/ceil", &float_ceil},
      {"math/float/round", &float_round},    {"math/float/fract", &float_fract},
      {"math/float/sqrt", &float_sqrt},      {"math/float/cbrt", &float_cbrt},
      {"math/float/exp", &float_exp},        {"math/float/exp2", &float_exp2},
      {"math/float/ln", &float_ln},          {"math/float/log2", &float_log2},
      {"math/float/log10", &float_log10},    {"math/float/sin", &float_sin},
      {"math/float/cos", &float_cos},        {"math/float/tan", &float_tan},
      {"math/float/asin", &float_asin},      {"math/float/acos", &float_acos},
      {"math/float/atan", &float_atan},      {"math/float/sinh", &float_sinh},
      {"math/float/cosh", &float_cosh},      {"math/float/tanh", &float_tanh},
      {"math/float/asinh", &float_asinh},    {"math/float/acosh", &float_acosh},
      {"math/float/atanh", &float_atanh},    {"math/float/deg2rad", &float_deg2rad},
      {"math/float/rad2deg", &float_rad2deg}};
  for (const auto& [id, fn] : unary) add<PureFnNode<F, F>>(r, id, fn);
  add<ArrayIndexFnNode<F>>(r, "math/float/min_of_array", &float_min_of_array);
  add<ArrayIndexFnNode<F>>(r, "math/float/max_of_array", &float_max_of_array);
  add<ArrayReduceFnNode<F, F>>(r, "math/float/sum_of_array", &float_sum_of_array);
}

void constant_nodes(Registry& r) {
  using namespace core;
  const std::pair<std::string_view, Result<F> (*)()> constants[] = {
      {"math/float/consts/pi", &const_pi},         {"math/float/consts/tau", &const_tau},
      {"math/float/consts/e", &const_e},           {"math/float/consts/ln_10", &const_ln_10},
      {"math/float/consts/ln_2", &const_ln_2},     {"math/float/consts/log10_e", &const_log10_e},
      {"math/float/consts/log2_e", &const_log2_e}, {"math/float/consts/sqrt1_2", &const_sqrt1_2},
      {"math/float/consts/sqrt2", &const_sqrt2},   {"math/float/consts/nan", &const_nan},
      {"math/float/consts/inf", &const_inf},       {"math/float/consts/neg_inf", &const_neg_inf}};
  for (const auto& [id, fn] : constants) add<PureFnNode<F>>(r, id, fn);
}

void logic_nodes(Registry& r) {
  using namespace core;
  add<VariadicListNode<bool, bool>>(r, "logic/boolean/and", &boolean_and);
  add<VariadicListNode<bool, bool>>(r, "logic/boolean/or", &boolean_or);
  add<VariadicListNode<bool, bool>>(r, "logic/boolean/nand", &boolean_nand);
  add<VariadicListNode<bool, bool>>(r, "logic/boolean/nor", &boolean_nor);
  add<VariadicListNode<bool, bool>>(r, "logic/boolean/xor", &boolean_xor);
  add<PureFnNode<bool, bool>>(r, "literal/boolean", &boolean_literal);
  add<PureFnNode<bool, bool>>(r, "logic/boolean/not", &boolean_not);
}

void string_nodes(Registry& r) {
  using namespace core;
  add<PureFnNode<S, S>>(r, "literal/string", &string_literal);
  add<PureFnNode<S, S>>(r, "string/trim", &string_trim);
  add<PureFnNode<S, S>>(r, "string/trim_start", &string_trim_start);
  add<PureFnNode<S, S>>(r, "string/trim_end", &string_trim_end);
  add<PureFnNode<I, S>>(r, "string/byte_length", &string_byte_length);
  add<PureFnNode<I, S>>(r, "string/char_count", &string_char_count);
  add<PureFnNode<I, S>>(r, "convert/string/integer", &string_to_integer);
  add<PureFnNode<bool, S, S>>(r, "string/contains", &string_contains);
  add<PureFnNode<S, S, S, S>>(r, "string/replace", &string_replace);
  add<VariadicListNode<S, S>>(r, "string/concat", &string_concat);
  add<ArrayArgFnNode<S, S, S>>(r, "string/concat_array", &string_concat_array);
}

void conversion_nodes(Registry& r) {
  using namespace core;
  add<PureFnNode<bool, I>>(r, "convert/integer/boolean", &integer_to_boolean);
  add<PureFnNode<F, bool>>(r, "convert/boolean/float", &boolean_to_float);
  add<PureFnNode<F, I>>(r, "convert/integer/float", &integer_to_float);
  add<PureFnNode<F, S>>(r, "convert/string/float", &string_to_float);
  add<PureFnNode<I, bool>>(r, "convert/boolean/integer", &boolean_to_integer);
  add<PureFnNode<I, F>>(r, "convert/float/integer", &float_to_integer);
}

void operator_nodes(Registry& r) {
  add<ToStringTraitNode>(r, "convert/to_string", &trait_select::to_string);
  add<EqTraitNode>(r, "compare/equal", &trait_select::eq);
  add<EqTraitNode>(r, "compare/not_equal", &trait_select::ne);
  add<OrdTraitNode>(r, "compare/greater", &trait_select::gt);
  add<OrdTraitNode>(r, "compare/greater_equal", &trait_select::ge);
  add<OrdTraitNode>(r, "compare/less", &trait_select::lt);
  add<OrdTraitNode>(r, "compare/less_equal", &trait_select::le);
  add<NaNTraitNode>(r, "math/is_nan", &trait_select::is_nan);
  add<NaNTraitNode>(r, "math/is_finite", &trait_select::is_finite);
  add<LerpTraitNode>(r, "math/lerp", &trait_select::lerp);
  add<SlerpTraitNode>(r, "math/slerp", &trait_select::slerp);
}

template <class Node>
void family_node(Registry& registry, std::string_view label, CoreCategory category) {
  register_documented_node(registry, Node::id(), std::make_unique<Node>(), Node::docs(), label,
                           category);
}

}  // namespace

void register_container_nodes(Registry& r) {
  using namespace nodes::containers::array;
  using namespace nodes::containers::option;
  constexpr auto kArray = CoreCategory::Utilities_Array;
  constexpr auto kOption = CoreCategory::Utilities_Option;
  family_node<ArrayMakeNode>(r, "Make Array", kArray);
  family_node<ArrayForEachNode>(r, "For Each Loop", kArray);
  family_node<ArrayAddNode>(r, {}, kArray);
  family_node<ArrayAppendNode>(r, {}, kArray);
  family_node<ArrayContainsNode>(r, {}, kArray);
  family_node<ArrayFindNode>(r, {}, kArray);
  family_node<ArrayGetNode>(r, {}, kArray);
  family_node<ArrayEqualsNode>(r, {}, kArray);
  family_node<ArrayInsertNode>(r, {}, kArray);
  family_node<ArrayIsEmptyNode>(r, {}, kArray);
  family_node<ArrayIsNotEmptyNode>(r, {}, kArray);
  family_node<ArrayIsValidIndexNode>(r, {}, kArray);
  family_node<ArrayLengthNode>(r, {}, kArray);
  family_node<ArrayRemoveIndexNode>(r, {}, kArray);
  family_node<ArrayRemoveNode>(r, {}, kArray);
  family_node<ArrayReverseNode>(r, {}, kArray);
  family_node<ArraySetNode>(r, {}, kArray);
  family_node<ArraySwapNode>(r, {}, kArray);
  family_node<OptionMakeSomeNode>(r, {}, kOption);
  family_node<OptionMakeNoneNode>(r, {}, kOption);
  family_node<OptionIsSomeNode>(r, {}, kOption);
  family_node<OptionIsNoneNode>(r, {}, kOption);
  family_node<OptionUnwrapOrNode>(r, {}, kOption);
  family_node<OptionUnwrapOrErrorNode>(r, {}, kOption);
}

void register_enum_bitmask_conversion_nodes(Registry& r) {
  // These go to the operators, not to the enumeration and bit-mask categories.
  constexpr auto kOperators = CoreCategory::Utilities_Operators;
  register_documented_node(r, "enum/to_int", std::make_unique<builtin::EnumToIntNode>(),
                           builtin::enum_to_int_docs(), {}, kOperators);
  register_documented_node(r, "enum/from_int", std::make_unique<builtin::EnumFromIntNode>(),
                           builtin::enum_from_int_docs(), {}, kOperators);
  register_documented_node(r, "bitmask/to_int", std::make_unique<builtin::BitmaskToIntNode>(),
                           builtin::bitmask_to_int_docs(), {}, kOperators);
  register_documented_node(r, "bitmask/from_int", std::make_unique<builtin::BitmaskFromIntNode>(),
                           builtin::bitmask_from_int_docs(), {}, kOperators);
}

void register_core_function_nodes(Registry& registry) {
  integer_nodes(registry);
  float_nodes(registry);
  constant_nodes(registry);
  logic_nodes(registry);
  string_nodes(registry);
  conversion_nodes(registry);
  operator_nodes(registry);
}

void register_geometry_vector_nodes(Registry& r) {
  using namespace geom;
  using namespace geom::types;
  add<PureFnNode<Vec2, F>>(r, "geom/vec2/splat", infallible<&vec2_splat>);
  add<VariadicFoldNode<Vec2>>(r, "geom/vec2/add", infallible<&vec2_add>);
  add<VariadicFoldNode<Vec2>>(r, "geom/vec2/min", infallible<&vec2_min>);
  add<VariadicFoldNode<Vec2>>(r, "geom/vec2/max", infallible<&vec2_max>);
  add<PureFnNode<F, Vec2, Vec2>>(r, "geom/vec2/distance", infallible<&vec2_distance>);
  add<PureFnNode<F, Vec2, Vec2>>(r, "geom/vec2/dot", infallible<&vec2_dot>);
  add<PureFnNode<Vec2, Vec2>>(r, "geom/vec2/neg", infallible<&vec2_neg>);
  add<PureFnNode<Vec2, Vec2>>(r, "geom/vec2/normalize", infallible<&vec2_normalize>);
  add<PureFnNode<F, Vec2>>(r, "geom/vec2/length", infallible<&vec2_length>);
  add<PureFnNode<Bivec2, Vec2, Vec2>>(r, "geom/vec2/wedge", infallible<&vec2_wedge>);
  add<PureFnNode<Rotor2, Vec2, Vec2>>(r, "geom/vec2/geom", infallible<&vec2_geom>);
  add<PureFnNode<Rotor2, Vec2, Vec2>>(r, "geom/rotor2/rotation_between",
                                      infallible<&rotor2_rotation_between>);
  add<PureFnNode<Vec2, Vec2, Rotor2>>(r, "geom/vec2/rotate", infallible<&vec2_rotate>);
  add<PureFnNode<Vec2, Vec2, Vec2>>(r, "geom/vec2/reflect", infallible<&vec2_reflect>);

  add<PureFnNode<Vec3, F>>(r, "geom/vec3/splat", infallible<&vec3_splat>);
  add<VariadicFoldNode<Vec3>>(r, "geom/vec3/add", infallible<&vec3_add>);
  add<VariadicFoldNode<Vec3>>(r, "geom/vec3/min", infallible<&vec3_min>);
  add<VariadicFoldNode<Vec3>>(r, "geom/vec3/max", infallible<&vec3_max>);
  add<PureFnNode<F, Vec3, Vec3>>(r, "geom/vec3/distance", infallible<&vec3_distance>);
  add<PureFnNode<F, Vec3, Vec3>>(r, "geom/vec3/dot", infallible<&vec3_dot>);
  add<PureFnNode<Vec3, Vec3>>(r, "geom/vec3/neg", infallible<&vec3_neg>);
  add<PureFnNode<Vec3, Vec3>>(r, "geom/vec3/normalize", infallible<&vec3_normalize>);
  add<PureFnNode<F, Vec3>>(r, "geom/vec3/length", infallible<&vec3_length>);
  add<PureFnNode<Vec3, Vec3, Vec3>>(r, "geom/vec3/cross", infallible<&vec3_cross>);
  add<PureFnNode<Vec3, Vec3, Vec3>>(r, "geom/vec3/reflect", infallible<&vec3_reflect>);
  add<PureFnNode<Bivec3, Vec3, Vec3>>(r, "geom/vec3/wedge", infallible<&vec3_wedge>);
  add<PureFnNode<Rotor3, Vec3, Vec3>>(r, "geom/vec3/geom", infallible<&vec3_geom>);
  add<PureFnNode<Rotor3, Vec3, Vec3>>(r, "geom/rotor3/rotation_between",
                                      infallible<&rotor3_rotation_between>);
  add<PureFnNode<Vec3, Vec3, Rotor3>>(r, "geom/vec3/rotate", infallible<&vec3_rotate>);

  add<PureFnNode<Vec4, F>>(r, "geom/vec4/splat", infallible<&vec4_splat>);
  add<VariadicFoldNode<Vec4>>(r, "geom/vec4/add", infallible<&vec4_add>);
  add<VariadicFoldNode<Vec4>>(r, "geom/vec4/min", infallible<&vec4_min>);
  add<VariadicFoldNode<Vec4>>(r, "geom/vec4/max", infallible<&vec4_max>);
  add<PureFnNode<F, Vec4, Vec4>>(r, "geom/vec4/distance", infallible<&vec4_distance>);
  add<PureFnNode<F, Vec4, Vec4>>(r, "geom/vec4/dot", infallible<&vec4_dot>);
  add<PureFnNode<Vec4, Vec4>>(r, "geom/vec4/neg", infallible<&vec4_neg>);
  add<PureFnNode<Vec4, Vec4>>(r, "geom/vec4/normalize", infallible<&vec4_normalize>);
  add<PureFnNode<F, Vec4>>(r, "geom/vec4/length", infallible<&vec4_length>);
  add<PureFnNode<Vec4, Vec4, Vec4>>(r, "geom/vec4/reflect", infallible<&vec4_reflect>);
}

void register_geometry_bivector_rotor_nodes(Registry& r) {
  using namespace geom;
  using namespace geom::types;
  add<VariadicFoldNode<Bivec2>>(r, "geom/bivec2/add", infallible<&bivec2_add>);
  add<PureFnNode<Bivec2, Bivec2>>(r, "geom/bivec2/neg", infallible<&bivec2_neg>);
  add<PureFnNode<Bivec2, Bivec2>>(r, "geom/bivec2/normalize", infallible<&bivec2_normalize>);
  add<PureFnNode<F, Bivec2>>(r, "geom/bivec2/length", infallible<&bivec2_length>);
  add<PureFnNode<F, Bivec2, Bivec2>>(r, "geom/bivec2/dot", infallible<&bivec2_dot>);

  add<VariadicFoldNode<Bivec3>>(r, "geom/bivec3/add", infallible<&bivec3_add>);
  add<PureFnNode<Bivec3, Bivec3>>(r, "geom/bivec3/neg", infallible<&bivec3_neg>);
  add<PureFnNode<Bivec3, Bivec3>>(r, "geom/bivec3/normalize", infallible<&bivec3_normalize>);
  add<PureFnNode<F, Bivec3>>(r, "geom/bivec3/length", infallible<&bivec3_length>);
  add<PureFnNode<F, Bivec3, Bivec3>>(r, "geom/bivec3/dot", infallible<&bivec3_dot>);
  add<PureFnNode<Bivec3, Vec3>>(r, "geom/bivec3/from_axis", infallible<&bivec3_from_axis>);

  add<VariadicFoldNode<Rotor2>>(r, "geom/rotor2/add", infallible<&rotor2_add>);
  add<PureFnNode<F, Rotor2>>(r, "geom/rotor2/length", infallible<&rotor2_length>);
  add<PureFnNode<F, Rotor2>>(r, "geom/rotor2/to_angle", infallible<&rotor2_to_angle>);
  add<PureFnNode<Rotor2, Rotor2>>(r, "geom/rotor2/normalize", infallible<&rotor2_normalize>);
  add<PureFnNode<F, Rotor2, Rotor2>>(r, "geom/rotor2/dot", infallible<&rotor2_dot>);
  add<PureFnNode<Rotor2, Rotor2, Rotor2>>(r, "geom/rotor2/rotate", infallible<&rotor2_rotate>);
  add<PureFnNode<Rotor2, F>>(r, "geom/rotor2/from_angle", infallible<&rotor2_from_angle>);
  add<PureFnNode<Rotor2, F, Bivec2>>(r, "geom/rotor2/from_angle_plane",
                                     infallible<&rotor2_from_angle_plane>);

  add<VariadicFoldNode<Rotor3>>(r, "geom/rotor3/add", infallible<&rotor3_add>);
  add<PureFnNode<F, Rotor3>>(r, "geom/rotor3/length", infallible<&rotor3_length>);
  add<PureFnNode<Rotor3, Rotor3>>(r, "geom/rotor3/normalize", infallible<&rotor3_normalize>);
  add<PureFnNode<F, Rotor3, Rotor3>>(r, "geom/rotor3/dot", infallible<&rotor3_dot>);
  add<PureFnNode<Rotor3, Rotor3, Rotor3>>(r, "geom/rotor3/rotate", infallible<&rotor3_rotate>);
  add<PureFnNode<Rotor3, F, F, F>>(r, "geom/rotor3/from_euler", infallible<&rotor3_from_euler>);
  add<PureFnNode<Rotor3, F, Bivec3>>(r, "geom/rotor3/from_angle_plane",
                                     infallible<&rotor3_from_angle_plane>);
  add<TripleOutputFnNode<Rotor3, F, F, F>>(r, "geom/rotor3/to_euler", infallible<&rotor3_to_euler>);
}

}  // namespace exec_graph_runner::registration
