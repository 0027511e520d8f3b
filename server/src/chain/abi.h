#pragma once
// A small Ethereum contract ABI codec: types, values, the encoding of call data and the
// decoding of call results, function selectors (Keccak-256 of the canonical signature) and the
// JSON interface description of a contract.
//
// Decoding never trusts the data: every offset and length is checked against what is there,
// array lengths are capped, and the total number of decoded values is bounded, so a short,
// truncated or lying answer yields an error, never a crash or an over-read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chain/keccak.h"

namespace chain::abi {

using Bytes = std::vector<std::uint8_t>;
using Word = std::array<std::uint8_t, 32>;

// Largest element count accepted for one array, and the most values and text bytes one decode
// may produce (offsets may point several slots at the same data, so the output of a lying
// answer could otherwise grow far beyond its size).
inline constexpr std::uint64_t kMaxArrayLength = 1u << 16;
inline constexpr std::size_t kMaxDecodedValues = 1u << 20;
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{16} << 20;

// One ABI type.
struct Type {
  enum class Kind { Uint, Int, Bool, Address, FixedBytes, Bytes, String, Array, FixedArray, Tuple };

  Kind kind = Kind::Uint;
  // Uint / Int: width in bits (8..256); FixedBytes: byte count (1..32); FixedArray: length.
  std::size_t size = 0;
  // Array / FixedArray: the element type (exactly one); Tuple: the components.
  std::vector<Type> elems;
  // Tuple: the component names as declared (may be empty texts), parallel to `elems`.
  std::vector<std::string> names;

  // The canonical form used in signatures: "uint256", "bytes32[]", "(uint256,string)".
  std::string canonical() const;
  // True for bytes, string, T[] and any tuple or fixed array holding one of those.
  bool dynamic() const;
  // Bytes the type takes in the head of its enclosing tuple (32 for a dynamic type).
  std::size_t headSize() const;

  static Type uint(std::size_t bits) { return {Kind::Uint, bits, {}, {}}; }
  static Type int_(std::size_t bits) { return {Kind::Int, bits, {}, {}}; }
  static Type boolean() { return {Kind::Bool, 0, {}, {}}; }
  static Type address() { return {Kind::Address, 0, {}, {}}; }
  static Type fixedBytes(std::size_t n) { return {Kind::FixedBytes, n, {}, {}}; }
  static Type bytes() { return {Kind::Bytes, 0, {}, {}}; }
  static Type string() { return {Kind::String, 0, {}, {}}; }
  static Type array(Type elem) { return {Kind::Array, 0, {std::move(elem)}, {}}; }
  static Type fixedArray(Type elem, std::size_t n) { return {Kind::FixedArray, n, {std::move(elem)}, {}}; }
  static Type tuple(std::vector<Type> components, std::vector<std::string> names = {});
};

// Parses a canonical type text: elementary types ("uint" and "int" mean 256 bits), "T[]",
// "T[k]" and tuples "(T1,T2,...)". Tuples parsed this way have unnamed components.
base::Result<Type> parseType(std::string_view text);

// One decoded (or to-be-encoded) value. It carries its own type, so that an empty array still
// knows its element type and a record knows its component names.
struct Value {
  Type type;
  // Uint: the number, big-endian. Int: two's complement over 256 bits. Address: right-aligned
  // (the last 20 bytes). FixedBytes: left-aligned, zero after the type's byte count.
  Word word{};
  bool flag = false;  // Bool
  std::string data;   // Bytes and String
  // Array / FixedArray: the elements; Tuple: the members, in component order.
  std::vector<Value> items;

  Type::Kind kind() const { return type.kind; }

  static Value uint(std::size_t bits, std::uint64_t v);
  static Value uintWord(std::size_t bits, const Word& w);
  static Value int_(std::size_t bits, std::int64_t v);
  static Value boolean(bool b);
  static Value address(const Address& a);
  static Value fixedBytes(std::string_view b);  // bytesN with N = b.size() (1..32)
  static Value bytes(std::string b);
  static Value string(std::string s);
  static Value array(Type elem, std::vector<Value> items);
  static Value fixedArray(Type elem, std::vector<Value> items);
  // A record; its type is the tuple of the members' types under the given component names.
  static Value tuple(std::vector<std::string> componentNames, std::vector<Value> members);

  bool isInteger() const { return kind() == Type::Kind::Uint || kind() == Type::Kind::Int; }
  // Int only: the sign bit of the 256-bit two's complement.
  bool negative() const;
  // Uint / Int: the low 64 bits of the magnitude (the sign of an Int is dropped).
  std::uint64_t low64() const;

  // Tuple: the record name of member i (recordMemberName of its component name).
  std::string memberName(std::size_t i) const;
  // Tuple member by record name: the member named exactly `name`, else the first whose name
  // matches it without regard to letter case (Unicode simple case folding); nullptr when none
  // does or when this is not a tuple.
  const Value* member(std::string_view name) const;
};

// "ModelHash" from "modelHash": the first letter raised to upper case (ASCII).
std::string recordMemberName(std::string_view componentName);

// The type of a value as the Go language would name it: uint8..uint64 and int8..int64 for the
// native widths, *big.Int for the others, bool, string, []uint8 for bytes, [N]uint8 for bytesN,
// common.Address, []T, [N]T and struct { Name T; ... }. Used in "expected struct, got %T".
std::string goTypeName(const Value& v);

// First four bytes of the Keccak-256 of a canonical signature such as "getModel(uint256)".
std::array<std::uint8_t, 4> selector(std::string_view signature);

// Encodes values as the ABI tuple of `types` (the argument block of a call). Fails when a
// value does not fit its type.
base::Result<Bytes> encode(std::span<const Type> types, std::span<const Value> values);

// Decodes `data` as the ABI tuple of `types`. Tuples become records whose member names come
// from recordMemberName of the component names.
base::Result<std::vector<Value>> decode(std::span<const Type> types, std::span<const std::uint8_t> data);

// One function of a contract interface.
struct Param {
  std::string name;
  Type type;
};

struct Function {
  std::string name;
  std::string stateMutability;
  std::vector<Param> inputs;
  std::vector<Param> outputs;
  std::array<std::uint8_t, 4> selector{};

  std::string signature() const;  // "getModel(uint256)"
  std::vector<Type> inputTypes() const;
  std::vector<Type> outputTypes() const;

  // Selector followed by the encoded arguments.
  base::Result<Bytes> encodeCall(std::span<const Value> args) const;
  base::Result<std::vector<Value>> decodeOutput(std::span<const std::uint8_t> data) const;
};

// A contract interface: the functions of a JSON ABI description (an array of entries with
// "type", "name", "inputs", "outputs" and "stateMutability"; parameters with "name", "type"
// and, for tuples, "components"). Entries other than functions are skipped.
struct Interface {
  std::vector<Function> functions;

  static base::Result<Interface> parseJson(std::string_view json);
  const Function* find(std::string_view name) const;
};

// Hexadecimal helpers. toHex writes lower-case digits without a prefix.
std::string toHex(std::span<const std::uint8_t> data);
// Strict: an optional 0x/0X prefix, then an even number of hexadecimal digits.
base::Result<Bytes> fromHex(std::string_view text);

// Lenient address parse: an optional 0x/0X prefix is dropped, an odd digit count gets a 0 in
// front, digits are decoded pair by pair up to the first pair that is not hexadecimal, and
// the bytes are right-aligned in 20 (a longer value keeps its last 20 bytes). Never fails.
Address parseAddressLenient(std::string_view text);

}  // namespace chain::abi
