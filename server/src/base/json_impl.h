#pragma once
// Template definitions for base/json.h; included at its end, not on its own.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/json.h"

namespace base::json {

namespace detail {

// "json: cannot unmarshal <kind of n> into value of type <type>"; readObject later names the
// field ("into field ModelDefaults.steps of type int64").
Error typeMismatch(const Node& n, std::string_view type);
// The name of a record type without its namespaces, for error texts.
std::string unqualifiedTypeName(const std::type_info& type);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The type names used in error texts: string, bool, int64, int, uint64, float64, []T,
// map[string]T, and a record's own name.
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else {
    return unqualifiedTypeName(typeid(T));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Reading

template <class T>
Status Member::readValue(const Node& n, T& t) {
  return readJson(n, t);
}

template <class T>
Status readJson(const Node& n, std::vector<T>& out) {
  if (n.isNull()) {
    out.clear();
    return {};
  }
  if (n.kind() != Node::Kind::Array)
    return base::unexpected(detail::typeMismatch(n, detail::typeName<std::vector<T>>()));
  out.clear();
  out.reserve(n.items().size());
  for (const Node& item : n.items()) {
    T value{};
    if (auto st = readJson(item, value); !st) return st;
    out.push_back(std::move(value));
  }
  return {};
}

template <class T>
Status readJson(const Node& n, std::optional<T>& out) {
  if (n.isNull()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return readJson(n, *out);
}

// Members are added to what the map already holds, each value read into a fresh T.
template <class T>
Status readJson(const Node& n, std::map<std::string, T>& out) {
  if (n.isNull()) {
    out.clear();
    return {};
  }
  if (n.kind() != Node::Kind::Object) {
    return base::unexpected(detail::typeMismatch(n, detail::typeName<std::map<std::string, T>>()));
  }
  for (const auto& [key, item] : n.members()) {
    T value{};
    if (auto st = readJson(item, value); !st) return st;
    out.insert_or_assign(key, std::move(value));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writing

template <class T>
Writer& Writer::value(const T& v) {
  writeJson(*this, v);
  return *this;
}

template <class T>
Writer& Writer::fieldOmitEmpty(std::string_view k, const T& v) {
  if (!isEmpty(v)) field(k, v);
  return *this;
}

template <class T>
void writeJson(Writer& w, const std::vector<T>& v) {
  w.beginArray();
  for (const T& item : v) w.value(item);
  w.endArray();
}

template <class T>
void writeJson(Writer& w, const std::optional<T>& v) {
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}

template <class T>
void writeJson(Writer& w, const std::map<std::string, T>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    w.value(v);
  }
  w.endObject();
}

template <class T>
void writeJson(Writer& w, const std::shared_ptr<T>& p) {
  if (p) {
    w.value(*p);
  } else {
    w.null();
  }
}

template <class T>
bool isEmpty(const std::optional<T>& o) {
  if (!o) return true;
  if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) return o->empty();
  return false;
}

template <class T>
std::optional<std::string> encode(const T& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  if (!w.ok()) return std::nullopt;
  return out;
}

template <class T>
std::optional<std::string> encodeIndented(const T& v) {
  std::string out;
  Writer w(out, Writer::Style::Indented);
  w.value(v);
  if (!w.ok()) return std::nullopt;
  return out;
}

}  // namespace base::json
