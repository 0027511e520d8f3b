// The ABI decoder on whatever a JSON-RPC node may answer to the registry's contract reads.
//
// The first input byte picks the function whose output the rest is read as (0 getModel,
// 1 getModelCount, 2 getConstraints), with the types parsed from the contract's own interface
// description as the client does. A getModel record then goes through parseModelViaReflection,
// a count through the client's reading of it. Whatever decodes must encode again, and that
// encoding must decode and encode to the same bytes (a canonical form is a fixed point).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arkive/client.h"
#include "arkive/contract.h"
#include "base/log.h"
#include "chain/abi.h"

namespace {

namespace abi = chain::abi;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "abi_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Functions {
  abi::Interface iface;
  const abi::Function* byPick[3] = {};
};

const Functions& functions() {
  static const Functions f = [] {
    Functions out;
    auto parsed = abi::Interface::parseJson(arkive::kRegistryABI);
    if (!parsed) fail("registry interface", parsed.error().text());
    out.iface = std::move(*parsed);
    const char* names[3] = {"getModel", "getModelCount", "getConstraints"};
    for (int i = 0; i < 3; ++i) {
      out.byPick[i] = out.iface.find(names[i]);
      if (out.byPick[i] == nullptr) fail("function missing", names[i]);
    }
    return out;
  }();
  return f;
}

// Walks a decoded value the way error texts and record readers do.
void visit(const abi::Value& v, int depth) {
  (void)abi::goTypeName(v);
  (void)v.type.canonical();
  if (v.isInteger()) {
    (void)v.negative();
    (void)v.low64();
  }
  if (v.kind() == abi::Type::Kind::Tuple) {
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      const std::string name = v.memberName(i);
      if (v.member(name) == nullptr && !name.empty()) fail("member not found by its own name", name);
    }
  }
  if (depth < 8)
    for (const abi::Value& item : v.items) visit(item, depth + 1);
}

void readCount(const std::vector<abi::Value>& out) {
  if (out.empty() || !out[0].isInteger()) return;
  std::uint64_t low = out[0].low64();
  if (out[0].negative()) low = ~low + 1;
  (void)static_cast<std::int64_t>(low);
}

void dropLine(std::string_view, void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::log::setSinkForTesting(dropLine, nullptr);
  functions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int pick = data[0] % 3;
  const abi::Function& f = *functions().byPick[pick];
  const std::span<const std::uint8_t> answer(data + 1, size - 1);

  auto decoded = f.decodeOutput(answer);
  if (!decoded) return 0;
  for (const abi::Value& v : *decoded) visit(v, 0);
  if (pick == 0 && !decoded->empty()) {
    auto model = arkive::parseModelViaReflection((*decoded)[0]);
    if (!model) fail("getModel record refused", model.error().text());
    if (*model && (*model)->Description.empty()) fail("model without description");
  }
  if (pick == 1) readCount(*decoded);

  const std::vector<abi::Type> types = f.outputTypes();
  auto encoded = abi::encode(types, *decoded);
  if (!encoded) fail("decoded values do not encode", encoded.error().text());
  auto again = abi::decode(types, *encoded);
  if (!again) fail("canonical encoding does not decode", again.error().text());
  auto twice = abi::encode(types, *again);
  if (!twice || *twice != *encoded) fail("canonical encoding is not stable");
  return 0;
}
