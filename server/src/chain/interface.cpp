// Reading a contract interface from its JSON ABI description.

#include <fmt/format.h>

#include "chain/abi.h"
#include "json/json.h"

namespace chain::abi {

namespace {

using json::Node;

// A linear scan in which the first matching key wins, so a repeated key later in the object is
// ignored.
const Node* memberOf(const Node& object, std::string_view key) {
  for (const auto& [k, v] : object.members()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A member that must be a string when present; "" when missing or null.
base::Result<std::string> textMember(const Node& object, std::string_view key) {
  const Node* n = memberOf(object, key);
  // A null value counts as absent, so "name": null reads as an empty name.
  if (n == nullptr || n->isNull()) return std::string();
  if (n->kind() != Node::Kind::String) return base::fail(fmt::format("abi: \"{}\" must be a string", key));
  return n->text();
}

base::Result<std::vector<Param>> parseParams(const Node* list, int depth);

// Applies the array suffixes of a type text ("[]", "[3][]") to an element type.
base::Result<Type> applySuffixes(Type t, std::string_view suffixes) {
  // Each pass takes one bracket pair from the front: "[3][]" first makes a fixed array of 3 and
  // then a dynamic array of those.
  while (!suffixes.empty()) {
    std::size_t close = suffixes.find(']');
    // Indexing the first character is fine because the loop runs only on nonempty text; texts such
    // as "x" or "[3" fail here.
    if (suffixes[0] != '[' || close == std::string_view::npos) {
      return base::fail(fmt::format("abi: invalid array suffix \"{}\"", suffixes));
    }
    std::string_view digits = suffixes.substr(1, close - 1);
    if (digits.empty()) {
      t = Type::array(std::move(t));
    } else {
      // Let the type parser judge the length digits on a stand-in element type.
      auto probe = parseType("bool[" + std::string(digits) + "]");
      if (!probe) return base::fail(fmt::format("abi: invalid array length \"{}\"", digits));
      t = Type::fixedArray(std::move(t), probe->size);
    }
    suffixes.remove_prefix(close + 1);
  }
  return t;
}

base::Result<Type> parseParamType(const Node& param, int depth) {
  auto text = textMember(param, "type");
  if (!text) return base::unexpected(text.error());
  // Type texts not starting with "tuple" go whole to parseType; for "tuple", "tuple[]" or
  // "tuple[2][]" the components are built here and the text after the five letters goes to
  // applySuffixes.
  if (!text->starts_with("tuple")) return parseType(*text);
  // Depth is 0 at a function's parameter list and grows by one per nested tuple, so the recursion
  // through parseParams stays bounded.
  if (depth > 16) return base::fail("abi: tuples nested too deeply");
  // A missing or null "components" gives an empty tuple rather than an error.
  auto components = parseParams(memberOf(param, "components"), depth + 1);
  if (!components) return base::unexpected(components.error());
  std::vector<Type> types;
  std::vector<std::string> names;
  for (Param& c : *components) {
    types.push_back(std::move(c.type));
    names.push_back(std::move(c.name));
  }
  return applySuffixes(Type::tuple(std::move(types), std::move(names)), std::string_view(*text).substr(5));
}

base::Result<std::vector<Param>> parseParams(const Node* list, int depth) {
  std::vector<Param> params;
  if (list == nullptr || list->isNull()) return params;
  if (list->kind() != Node::Kind::Array) return base::fail("abi: parameter list must be an array");
  for (const Node& item : list->items()) {
    if (item.kind() != Node::Kind::Object) return base::fail("abi: parameter must be an object");
    auto name = textMember(item, "name");
    if (!name) return base::unexpected(name.error());
    auto type = parseParamType(item, depth);
    if (!type) return base::unexpected(type.error());
    params.push_back({std::move(*name), std::move(*type)});
  }
  return params;
}

base::Result<Function> parseFunction(const Node& entry) {
  Function f;
  auto name = textMember(entry, "name");
  if (!name) return base::unexpected(name.error());
  if (name->empty()) return base::fail("abi: function without a name");
  f.name = std::move(*name);
  auto mutability = textMember(entry, "stateMutability");
  if (!mutability) return base::unexpected(mutability.error());
  f.stateMutability = std::move(*mutability);
  auto inputs = parseParams(memberOf(entry, "inputs"), 0);
  // Parameter errors are wrapped with the function name so the message says which function failed.
  if (!inputs) return base::fail(base::Error::wrap(f.name, inputs.error()));
  auto outputs = parseParams(memberOf(entry, "outputs"), 0);
  if (!outputs) return base::fail(base::Error::wrap(f.name, outputs.error()));
  f.inputs = std::move(*inputs);
  f.outputs = std::move(*outputs);
  // This must come after the inputs are stored, since the signature is built from them.
  f.selector = selector(f.signature());
  return f;
}

}  // namespace

base::Result<Interface> Interface::parseJson(std::string_view json) {
  auto doc = json::parse(json, json::Ending::OnlyBlanks);
  if (!doc) return base::unexpected(doc.error());
  if (doc->kind() != Node::Kind::Array) return base::fail("abi: interface description must be an array");
  Interface out;
  for (const Node& entry : doc->items()) {
    if (entry.kind() != Node::Kind::Object) return base::fail("abi: interface entry must be an object");
    auto kind = textMember(entry, "type");
    if (!kind) return base::unexpected(kind.error());
    // An entry without "type" is a function (the format's default).
    if (!kind->empty() && *kind != "function") continue;
    auto f = parseFunction(entry);
    if (!f) return base::unexpected(f.error());
    // Overloads sharing a name are each kept, in the order of the description.
    out.functions.push_back(std::move(*f));
  }
  return out;
}

}  // namespace chain::abi
