#pragma once
// The default text form of a value for log lines, from the same field tables
// as the JSON layer: texts as themselves, booleans as true/false, lists as
// "[a b]", maps as "map[k:v]", records as "{v1 v2 ...}" in declaration order,
// an optional record at the top as "&{...}", and deeper optionals as a
// hexadecimal address or "<nil>". A type with a String() member renders as
// that, at every depth, so records that hold secrets keep them out of logs.

#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/utils/json/json.h"

namespace zelvo::json {

namespace detail {

std::string RenderDouble(double v);
std::string RenderAddress(const void* p);

template <typename T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasRender = requires(const T& t) {
  { Codec<T>::Render(t) } -> std::convertible_to<std::string>;
};

template <typename T>
void RenderInto(std::string& out, const T& v, int depth);

struct RenderVisitor {
  std::string& out;
  int depth;
  bool first = true;
  template <typename T>
  void operator()(const char*, const T& v, Omit = kKeep) {
    if (!first) out.push_back(' ');
    first = false;
    RenderInto(out, v, depth + 1);
  }
};

template <typename T>
void RenderInto(std::string& out, const T& v, int depth) {
  if constexpr (HasString<T>) {
    out += v.String();
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    out += RenderDouble(v);
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out += v.text;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "<nil>";
    } else if (depth == 0 && Record<typename T::value_type>) {
      out.push_back('&');
      RenderInto(out, *v, depth);
    } else {
      out += RenderAddress(&*v);
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(' ');
      first = false;
      RenderInto(out, item, depth + 1);
    }
    out.push_back(']');
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    out += "map[";
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out.push_back(' ');
      first = false;
      out += k;
      out.push_back(':');
      out += item;
    }
    out.push_back(']');
  } else if constexpr (HasRender<T>) {
    out += Codec<T>::Render(v);
  } else {
    static_assert(Record<T>, "no text form for this type");
    out.push_back('{');
    RenderVisitor visitor{out, depth};
    T::JsonFields(visitor, v);
    out.push_back('}');
  }
}

}  // namespace detail

// The default text form of `v` (see above).
template <typename T>
std::string Render(const T& v) {
  std::string out;
  detail::RenderInto(out, v, 0);
  return out;
}

}  // namespace zelvo::json
