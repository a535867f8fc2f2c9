#include "exec_graph_runner/registration/conversion_registration.hpp"

#include <cstdint>
#include <tuple>

namespace exec_graph_runner::registration {

namespace conversion_detail {

void insert_converter(Registry& registry, const TypeId& source, const TypeId& target,
                      std::shared_ptr<const Converter> converter) {
  std::optional<PinDataType> from = registry.data_type_of(source);
  if (!from) detail::unwrap_none("data type of the conversion's source");
  std::optional<PinDataType> to = registry.data_type_of(target);
  if (!to) detail::unwrap_none("data type of the conversion's target");
  registry.insert_conversion(*from, *to, std::move(converter));
}

}  // namespace conversion_detail

namespace {

using Integers = std::tuple<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                            std::int32_t, std::uint64_t, std::int64_t, u128, i128>;

// Every integer target but the source itself, in the order of `Integers`.
template <class S, std::size_t... K>
void to_integers(Registry& registry, std::index_sequence<K...>) {
  (
      [&] {
        using T = std::tuple_element_t<K, Integers>;
        if constexpr (!std::is_same_v<S, T>) register_conversion<S, T>(registry);
      }(),
      ...);
}

template <class S>
void from_source(Registry& registry) {
  to_integers<S>(registry, std::make_index_sequence<std::tuple_size_v<Integers>>{});
  // Only booleans and 8- and 16-bit integers have every value in both float types.
  if constexpr (std::is_same_v<S, bool> || sizeof(S) <= 2) {
    register_conversion<S, float>(registry);
    register_conversion<S, double>(registry);
  }
}

template <std::size_t... K>
void from_integers(Registry& registry, std::index_sequence<K...>) {
  (from_source<std::tuple_element_t<K, Integers>>(registry), ...);
}

}  // namespace

void register_builtin_conversions(Registry& registry) {
  from_source<bool>(registry);
  from_integers(registry, std::make_index_sequence<std::tuple_size_v<Integers>>{});
  register_cast_conversion<float, double>(registry);
  register_cast_conversion<double, float>(registry);
}

}  // namespace exec_graph_runner::registration
