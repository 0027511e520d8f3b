#include "arkive/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "arkive/contract.h"
#include "arkive/defaults.h"
#include "base/log.h"
#include "base/text.h"

namespace arkive {

namespace {

constexpr std::chrono::minutes kCacheTTL{30};

class SteadyClockImpl final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  base::Task<bool> waitUntil(const base::Scope& scope, TimePoint until) const override {
    return base::sleepUntil(scope, until);
  }
};

// The first `n` characters of a text (UTF-8 sequences kept whole; a stray byte counts as one).
std::string_view firstCharacters(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text.substr(0, pos);
}

// A signed 64-bit model number as the uint256 argument: two's complement, as the contract
// call encoder of big integers does it.
chain::abi::Value modelIDArgument(std::int64_t id) {
  chain::abi::Word w{};
  auto u = static_cast<std::uint64_t>(id);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(u >> (8 * i));
  if (id < 0) std::fill(w.begin(), w.begin() + 24, 0xff);
  return chain::abi::Value::uintWord(256, w);
}

// --- members of the decoded record, with their defaults -----------------------------------------

std::string textMember(const chain::abi::Value& record, std::string_view name) {
  const chain::abi::Value* v = record.member(name);
  return v != nullptr && v->kind() == chain::abi::Type::Kind::String ? v->data : std::string();
}

bool boolMember(const chain::abi::Value& record, std::string_view name) {
  const chain::abi::Value* v = record.member(name);
  return v != nullptr && v->kind() == chain::abi::Type::Kind::Bool && v->flag;
}

// The 32 bytes of a bytes32 member (or of a fixed array of 32 unsigned integers); all zero
// when the member is missing or has another shape.
std::array<std::uint8_t, 32> hashMember(const chain::abi::Value& record, std::string_view name) {
  std::array<std::uint8_t, 32> out{};
  const chain::abi::Value* v = record.member(name);
  if (v == nullptr) return out;
  if (v->kind() == chain::abi::Type::Kind::FixedBytes && v->type.size == 32) return v->word;
  bool uintArray = v->kind() == chain::abi::Type::Kind::FixedArray && v->items.size() == 32 &&
                   std::all_of(v->items.begin(), v->items.end(), [](const chain::abi::Value& e) {
                     return e.kind() == chain::abi::Type::Kind::Uint;
                   });
  if (uintArray) {
    for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(v->items[i].low64());
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::shared_ptr<const Clock> SteadyClock() {
  static const auto clock = std::make_shared<const SteadyClockImpl>();
  return clock;
}

base::Result<std::unique_ptr<Client>> NewClient(std::string_view rpcURL, std::string_view contractAddress,
                                                bool enabled, const ClientOptions& options) {
  std::unique_ptr<Client> c(new Client());
  if (!enabled) return c;

  std::string endpoint(rpcURL.empty() ? kDefaultRPCURL : rpcURL);
  if (auto ok = CheckEndpoint(endpoint); !ok) {
    return base::fail(base::Error::wrap("failed to connect to Ethereum RPC", ok.error()));
  }
  auto transport = options.transport ? options.transport : NewHTTPTransport(endpoint);

  auto iface = chain::abi::Interface::parseJson(kRegistryABI);
  if (!iface) return base::fail(base::Error::wrap("failed to parse ABI", iface.error()));

  std::string_view addressText = contractAddress.empty() ? kDefaultContractAddress : contractAddress;
  c->rpcURL = endpoint;
  c->contractAddress = chain::abi::parseAddressLenient(addressText);
  c->ethClient = std::make_shared<const RPCClient>(std::move(transport));
  c->contract = std::make_shared<const BoundContract>(std::move(*iface), c->contractAddress, c->ethClient);
  c->enabled = true;
  c->cacheTTL = kCacheTTL;
  c->paceInterval = options.paceInterval;
  c->clock = options.clock ? options.clock : SteadyClock();

  base::log::print("Arkive client initialized (chain: Base Mainnet, contract: {}...)",
                   firstCharacters(addressText, 12));
  return c;
}

base::Task<base::Result<std::int64_t>> Client::GetModelCount(const base::Scope& scope) const {
  if (!enabled) co_return 0;
  auto out = co_await contract->call(scope, "getModelCount", {});
  if (!out) co_return base::fail(base::Error::wrap("getModelCount call failed", out.error()));
  if (out->empty() || !(*out)[0].isInteger())
    co_return base::fail("unexpected result format from getModelCount");
  const chain::abi::Value& count = (*out)[0];
  std::uint64_t low = count.low64();
  if (count.negative()) low = ~low + 1;
  co_return static_cast<std::int64_t>(low);  // modular: a count of 2^63 or more reads as negative
}

base::Task<base::Result<ModelRef>> Client::GetModel(const base::Scope& scope, std::int64_t modelID) const {
  if (!enabled) co_return ModelRef{};
  chain::abi::Value arg = modelIDArgument(modelID);
  auto out = co_await contract->call(scope, "getModel", std::span(&arg, 1));
  if (!out) co_return base::fail(base::Error::wrap("getModel call failed", out.error()));
  if (out->empty()) co_return base::fail("empty result from getModel");
  co_return parseModelViaReflection((*out)[0]);
}

base::Result<ModelRef> parseModelViaReflection(const chain::abi::Value& value) {
  if (value.kind() != chain::abi::Type::Kind::Tuple) {
    return base::fail("expected struct, got " + chain::abi::goTypeName(value));
  }
  auto m = std::make_shared<OnChainModel>();
  m->ModelHash = hashMember(value, "ModelHash");
  if (std::all_of(m->ModelHash.begin(), m->ModelHash.end(), [](std::uint8_t b) { return b == 0; })) {
    return ModelRef{};  // the number holds no model
  }
  m->DisplayName = textMember(value, "Name");
  m->FileName = textMember(value, "FileName");
  m->BaseModel = textMember(value, "BaseModel");
  m->Architecture = textMember(value, "Format");
  m->IsNSFW = boolMember(value, "IsNSFW");
  m->Inpainting = boolMember(value, "Inpainting");
  m->Img2Img = boolMember(value, "Img2img");
  m->Controlnet = boolMember(value, "Controlnet");
  m->Lora = boolMember(value, "Lora");
  m->IsActive = boolMember(value, "IsActive");
  if (const chain::abi::Value* t = value.member("ModelType");
      t != nullptr && t->kind() == chain::abi::Type::Kind::Uint) {
    m->ModelType = static_cast<ModelType>(t->low64());
  }
  if (const chain::abi::Value* s = value.member("SizeBytes"); s != nullptr && s->isInteger()) {
    m->SizeBytes = s->low64();
  }
  m->Description = generateDescription(m->DisplayName);
  return m;
}

std::string generateDescription(std::string_view displayName) {
  std::string name = base::text::toLower(displayName);
  auto has = [&](std::string_view part) { return contains(name, part); };
  if (has("wan2.2") || has("wan2_2")) {
    if (has("ti2v") || has("i2v")) return "WAN 2.2 Image-to-Video generation model";
    if (has("t2v") && has("hq")) return "WAN 2.2 Text-to-Video 14B model - High quality mode";
    if (has("t2v")) return "WAN 2.2 Text-to-Video model";
    return "WAN 2.2 Video generation model";
  }
  if (has("flux")) {
    if (has("kontext")) return "FLUX Kontext model for context-aware image generation";
    if (has("krea")) return "FLUX Krea model - Advanced image generation";
    if (has("schnell")) return "FLUX Schnell - Fast image generation";
    return "FLUX.1 model for high-quality image generation";
  }
  if (has("sdxl") || has("xl")) return "Stable Diffusion XL model";
  if (has("chroma")) return "Chroma model for image generation";
  if (has("ltxv") || has("ltx")) return "LTX Video generation model";
  return fmt::format("{} model", displayName);
}

}  // namespace arkive
