// Text forms of checked values, as failure reports print them.
//
//   bool                  "true" / "false"
//   integers              decimal, signed or unsigned (also 8-bit ones)
//   char                  the character in single quotes
//   enumerations          toString(value), found by argument-dependent
//                         lookup, when the enumeration's namespace has one;
//                         otherwise the underlying number
//   texts                 the text in double quotes
//   nullptr               "nullptr"
//   ranges                "{a, b, c}" of their elements' text forms
//   anything streamable   what operator<< writes
//   anything else         "{?}"
//
// Thread safety: pure functions.
#pragma once

#include <concepts>
#include <cstddef>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace faithfulness {
namespace detail {

template <typename T>
concept HasToString = requires(const T& value) {
  { toString(value) } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept Streamable = requires(std::ostream& out, const T& value) {
  out << value;
};

template <typename T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

}  // namespace detail

template <typename T>
std::string textForm(const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<V, char>) {
    return std::string{'\'', value, '\''};
  } else if constexpr (std::is_integral_v<V>) {
    return std::to_string(value);
  } else if constexpr (std::is_enum_v<V>) {
    if constexpr (detail::HasToString<V>) {
      return std::string(std::string_view(toString(value)));
    } else {
      return std::to_string(static_cast<std::underlying_type_t<V>>(value));
    }
  } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
    return "nullptr";
  } else if constexpr (std::is_pointer_v<V> && detail::TextLike<V>) {
    return value == nullptr ? "nullptr" : "\"" + std::string(value) + "\"";
  } else if constexpr (detail::TextLike<V>) {
    return "\"" + std::string(std::string_view(value)) + "\"";
  } else if constexpr (std::ranges::input_range<const V>) {
    std::string text = "{";
    const char* separator = "";
    for (const auto& element : value) {
      text += separator;
      text += textForm(element);
      separator = ", ";
    }
    return text + "}";
  } else if constexpr (detail::Streamable<V>) {
    std::ostringstream out;
    out << value;
    return out.str();
  } else {
    return "{?}";
  }
}

}  // namespace faithfulness
