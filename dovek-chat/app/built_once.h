#pragma once

// A struct over a variant of many kinds, built, moved and destroyed in one source only: every
// source that makes, passes or drops one would otherwise instantiate the variant's conversion and
// destruction itself. The struct declares a constructor from each of its kinds, and that source
// instantiates it kind by kind, so a kind left out is a link error where it is made; there its
// members are defined through the helpers below.
//
// They copy and move by emplacing the kind: libstdc++'s own constructors reach the n-th kind
// through a chain of n nested constructors, which with a hundred kinds costs the square of the
// kinds to compile. The moves never throw, so such a value is never valueless.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace dovek_chat::app {

// Whether `T` is one of the alternatives of the variant `V`.
template <class T, class V>
struct IsAlternativeOf : std::false_type {};
template <class T, class... Ts>
struct IsAlternativeOf<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

namespace built_once {

template <class S, size_t... I>
void move_kind(S& to, S& from, std::index_sequence<I...> /*kinds*/) {
  using Move = void (*)(S&, S&);
  static constexpr Move kMove[] = {
      +[](S& into, S& out) { into.template emplace<I>(std::move(*std::get_if<I>(&out))); }...};
  kMove[from.index()](to, from);
}

template <class S, size_t... I>
void copy_kind(S& to, const S& from, std::index_sequence<I...> /*kinds*/) {
  using Copy = void (*)(S&, const S&);
  static constexpr Copy kCopy[] = {+[](S& into, const S& out) { into.template emplace<I>(*std::get_if<I>(&out)); }...};
  kCopy[from.index()](to, from);
}

template <class... Ts>
constexpr size_t first_blank(const std::variant<Ts...>* /*variant*/) {
  constexpr bool blank[] = {std::is_nothrow_default_constructible_v<Ts>...};
  for (size_t i = 0; i < sizeof...(Ts); ++i)
    if (blank[i]) return i;
  return sizeof...(Ts);
}

// What a value whose first kind needs arguments is built from before it takes its own kind: the
// first kind built without any, held for an instant.
template <class V>
inline constexpr auto kBlank = std::in_place_index<first_blank(static_cast<const V*>(nullptr))>;

// `to` takes `from`'s kind and value; `V` is the variant `S` is built over.
template <class V, class S>
void move(S& to, S& from) {
  move_kind(to, from, std::make_index_sequence<std::variant_size_v<V>>{});
}
template <class V, class S>
void copy(S& to, const S& from) {
  copy_kind(to, from, std::make_index_sequence<std::variant_size_v<V>>{});
}

}  // namespace built_once

}  // namespace dovek_chat::app
