#pragma once
// Template definitions for base/json.h; included at its end, not on its own.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json.h"

namespace json {

namespace detail {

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

template <Record R>
inline constexpr auto fieldsOf = jsonFields(For<R>{});

// Why a value could not be bound, kept as parts so that the record and member that were being
// filled can be added on the way out; decode words it once.
struct Mismatch {
  std::string found;        // the JSON kind met, with the literal for a number that does not fit
  std::string type;         // the type wanted
  std::string_view record;  // the innermost record being filled, empty outside records
  std::string_view key;     // its member
};
using Bound = base::expected<void, Mismatch>;

Error describe(const Mismatch& m);
Mismatch kindMismatch(const Node& n, std::string type);
// Keys match a field whose name equals them, else one equal under simple case folding.
bool equalFolded(std::string_view a, std::string_view b);
Result<Node> parse(std::string_view text, Ending ending, const Shape* shape);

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
    return std::string(fieldsOf<T>.name);
  }
}

// A null leaves a scalar as it is; another kind, or a number the target cannot hold, fails.
Bound bind(const Node& n, std::string& out);
Bound bind(const Node& n, bool& out);
Bound bind(const Node& n, std::int64_t& out);
Bound bind(const Node& n, int& out);
Bound bind(const Node& n, std::uint64_t& out);
Bound bind(const Node& n, double& out);
Bound bind(const Node& n, Raw& out);
Bound bind(const Node& n, Node& out);
template <class T>
Bound bind(const Node& n, std::vector<T>& out);
template <class T>
Bound bind(const Node& n, std::optional<T>& out);
template <class T>
Bound bind(const Node& n, std::map<std::string, T>& out);
template <Record R>
Bound bind(const Node& n, R& out);

template <class T>
Bound bind(const Node& n, std::vector<T>& out) {
  out.clear();
  if (n.isNull()) return {};
  if (n.kind() != Node::Kind::Array) return base::unexpected(kindMismatch(n, typeName<std::vector<T>>()));
  out.reserve(n.items().size());
  for (const Node& item : n.items()) {
    T value{};
    if (auto st = bind(item, value); !st) return st;
    out.push_back(std::move(value));
  }
  return {};
}

template <class T>
Bound bind(const Node& n, std::optional<T>& out) {
  if (n.isNull()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return bind(n, *out);
}

// Members are added to what the map already holds, each value read into a fresh T.
template <class T>
Bound bind(const Node& n, std::map<std::string, T>& out) {
  if (n.isNull()) {
    out.clear();
    return {};
  }
  if (n.kind() != Node::Kind::Object) {
    return base::unexpected(kindMismatch(n, typeName<std::map<std::string, T>>()));
  }
  for (const auto& [key, item] : n.members()) {
    T value{};
    if (auto st = bind(item, value); !st) return st;
    out.insert_or_assign(key, std::move(value));
  }
  return {};
}

// One member into the field its key matches (the exact name first, then under case folding);
// a key no field matches is ignored.
template <Record R>
Bound bindMember(const std::string& key, const Node& value, R& out) {
  constexpr const auto& fields = fieldsOf<R>;
  std::optional<Bound> result;
  auto tryField = [&](const auto& f, bool folded) {
    if (result || (folded ? !equalFolded(f.key, key) : f.key != key)) return;
    result = bind(value, out.*f.member);
    if (!*result && result->error().record.empty()) {
      result->error().record = fields.name;
      result->error().key = f.key;
    }
  };
  std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields.list);
  if (!result) std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields.list);
  return result.value_or(Bound{});
}

// A null leaves every member as it is; a non-object fails.
template <Record R>
Bound bind(const Node& n, R& out) {
  if (n.isNull()) return {};
  if (n.kind() != Node::Kind::Object) return base::unexpected(kindMismatch(n, typeName<R>()));
  for (const auto& [key, value] : n.members()) {
    if (auto st = bindMember(key, value, out); !st) return st;
  }
  return {};
}

// The shape of a record: each field, with the shape of an inner record (or optional record).
template <class T>
constexpr const Shape* innerShape();

template <Record R>
struct RecordShape {
  static constexpr auto fields = std::apply(
      [](const auto&... f) {
        return std::array<ShapeField, sizeof...(f)>{
            ShapeField{f.key, innerShape<std::remove_cvref_t<decltype(std::declval<R&>().*f.member)>>()}...};
      },
      fieldsOf<R>.list);
  static constexpr Shape shape{fields};
};

template <class T>
constexpr const Shape* innerShape() {
  if constexpr (Record<T>) {
    return &RecordShape<T>::shape;
  } else if constexpr (IsOptional<T>::value) {
    return innerShape<typename T::value_type>();
  } else {
    return nullptr;
  }
}

}  // namespace detail

template <Record R>
const Shape& shapeOf() {
  return detail::RecordShape<R>::shape;
}

template <class T>
Status read(const Node& doc, T& out) {
  if (auto st = detail::bind(doc, out); !st) return base::unexpected(detail::describe(st.error()));
  return {};
}

template <class T>
Status decode(std::string_view text, T& out, Ending ending) {
  auto doc = detail::parse(text, ending, detail::innerShape<T>());
  if (!doc) return base::unexpected(doc.error());
  return read(*doc, out);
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

namespace detail {

template <Record R, std::size_t... I>
void writeMembers(Writer& w, const R& r, std::index_sequence<I...>) {
  constexpr const auto& list = fieldsOf<R>.list;
  (
      [&] {
        constexpr auto f = std::get<I>(list);
        if constexpr (f.omitEmpty) {
          w.fieldOmitEmpty(f.key, r.*f.member);
        } else {
          w.field(f.key, r.*f.member);
        }
      }(),
      ...);
}

}  // namespace detail

template <Record R>
void writeJson(Writer& w, const R& r) {
  w.beginObject();
  detail::writeMembers(w, r,
                       std::make_index_sequence<std::tuple_size_v<decltype(detail::fieldsOf<R>.list)>>());
  w.endObject();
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

}  // namespace json
