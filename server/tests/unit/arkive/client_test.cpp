// The registry client: set-up, the two contract reads over JSON-RPC, the decoding of a model
// record and the descriptions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "arkive/client.h"
#include "arkive/contract.h"
#include "arkive/defaults.h"
#include "base/async.h"
#include "support/arkive_fake_node.h"
#include "support/fake_http_server.h"

namespace arkive {
namespace {

using testing::FakeNode;
using testing::LogCapture;
using testing::Record;

// Builds an enabled client whose JSON-RPC goes to the fake node instead of over HTTP. The URL only
// has to pass the endpoint check at construction. With no address given, the node's own address is
// used as "0x" plus its hex, so calls land on the fake contract. On failure the EXPECT prints the
// error and nullptr comes back, which is why callers ASSERT_NE on the result.
std::unique_ptr<Client> clientFor(const std::shared_ptr<FakeNode>& node, std::string address = "") {
  ClientOptions options;
  options.transport = node;
  if (address.empty()) address = "0x" + chain::abi::toHex(node->address);
  auto c = NewClient("http://127.0.0.1:9", address, true, options);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? std::move(*c) : nullptr;
}

// Gives the error text, or "(no error)" on success. An EXPECT_EQ on a successful result then fails
// readably instead of calling error() on a value. Works for any result type with a bool test and
// error().
std::string errorText(const auto& result) {
  return result ? std::string("(no error)") : result.error().text();
}

// A node whose every answer is the given HTTP reply.
std::shared_ptr<FakeNode> nodeAnswering(int status, std::string body) {
  auto node = std::make_shared<FakeNode>();
  // The hook ignores the call and its index and returns the same reply each time. Returning a
  // value, not nullopt, takes the place of the node's own contract handling, as the eth_getCode
  // test below relies on.
  node->hook = [status, body](const testing::Call&, std::size_t) -> std::optional<base::Result<HttpReply>> {
    return HttpReply{status, body};
  };
  return node;
}

// A disabled client answers every read with its empty value: 0, nullptr, or no list. It never
// reaches the transport and logs nothing.
TEST(ArkiveClient, DisabledClientDoesNothing) {
  LogCapture logs;
  auto node = std::make_shared<FakeNode>();
  ClientOptions options;
  options.transport = node;
  auto c = NewClient("", "", false, options);
  ASSERT_TRUE(c.has_value());
  Client& client = **c;
  auto scope = base::Scope::root();
  EXPECT_FALSE(client.IsEnabled());
  EXPECT_EQ(base::runSync(client.GetModelCount(scope)).value(), 0);
  EXPECT_EQ(base::runSync(client.GetModel(scope, 1)).value(), nullptr);
  EXPECT_FALSE(base::runSync(client.FetchAllModels(scope)).value().has_value());
  EXPECT_EQ(base::runSync(client.FindModel(scope, "FLUX.1-dev")).value(), nullptr);
  EXPECT_TRUE(node->calls().empty());
  EXPECT_TRUE(logs.lines().empty());
  // Even an unusable endpoint cannot make a disabled client fail.
  EXPECT_TRUE(NewClient("ftp://nowhere", "junk", false).has_value());
}

// Empty endpoint and address select the defaults. The fake node is moved to the default contract
// address and given a count of 4, so the read only succeeds if the call really goes there.
TEST(ArkiveClient, EnabledClientUsesDefaultsAndLogsTheAddressPrefix) {
  LogCapture logs;
  auto node = std::make_shared<FakeNode>();
  node->address = chain::abi::parseAddressLenient(kDefaultContractAddress);
  node->setCount(4);
  ClientOptions options;
  options.transport = node;
  auto c = NewClient("", "", true, options);
  ASSERT_TRUE(c.has_value()) << errorText(c);
  EXPECT_TRUE((*c)->IsEnabled());
  // The log shows the address text as given, cut to its first 12 characters ("0x" plus 10 hex
  // digits) and followed by "...".
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "Arkive client initialized (chain: Base Mainnet, contract: 0x2a18f27471...)"});
  EXPECT_EQ(base::runSync((*c)->GetModelCount(base::Scope::root())).value(), 4);
  // The constant is mixed-case; the request carries the same 20 bytes in lowercase hex.
  EXPECT_EQ(node->calls().at(0).to, "0x2a18f27471f9fcbc7777062d2c824344a29c7d2c");
}

// The default address is the last 20 bytes of the 32-byte keccak-256 word of the phrase (bytes 12
// to 31), written in checksum case. The default RPC URL must also pass the endpoint check.
TEST(ArkiveClient, DefaultAddressIsTheChecksummedHashOfItsPhrase) {
  chain::abi::Word h = chain::keccak256(kDefaultContractPhrase);
  chain::Address a;
  std::copy(h.begin() + 12, h.end(), a.begin());
  EXPECT_EQ(chain::checksumAddress(a), kDefaultContractAddress);
  EXPECT_TRUE(CheckEndpoint(kDefaultRPCURL).has_value());
}

TEST(ArkiveClient, AddressTextIsParsedLeniently) {
  struct Case {
    std::string text, logged, to;
  };
  // Each case gives the text passed, what the log line shows, and the lowercase address the call
  // is sent to. Hex pairs are right-aligned into 20 bytes, so "0xAB" becomes ...ab. Characters
  // after the usable pairs are dropped. Text with no usable pair leaves the zero address.
  for (const Case& c : std::vector<Case>{
           {"0xAB", "0xAB...", "0x00000000000000000000000000000000000000ab"},
           {"0x00000000000000000000000000000000000000aa", "0x0000000000...",
            "0x00000000000000000000000000000000000000aa"},
           {"0x00000000000000000000000000000000000000aazz", "0x0000000000...",
            "0x00000000000000000000000000000000000000aa"},
           // An odd length (stray characters included) puts a 0 in front of everything, so
           // the pairs shift.
           {"0x00000000000000000000000000000000000000aaz", "0x0000000000...",
            "0x000000000000000000000000000000000000000a"},
           {"registry", "registry...", "0x0000000000000000000000000000000000000000"},
       }) {
    LogCapture logs;
    auto node = std::make_shared<FakeNode>();
    auto client = clientFor(node, c.text);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(logs.lines().at(0),
              "Arkive client initialized (chain: Base Mainnet, contract: " + c.logged + ")");
    (void)base::runSync(client->GetModelCount(base::Scope::root()));
    EXPECT_EQ(node->calls().at(0).to, c.to) << c.text;
  }
}

// Unusable URLs fail at construction, before any log line. Each error is the scheme or parse error
// under the fixed "failed to connect to Ethereum RPC: " prefix. Only http and https have a
// transport, so a socket path with no scheme fails as scheme "".
TEST(ArkiveClient, RefusesEndpointsItCannotReach) {
  struct Case {
    std::string url, error;
  };
  for (const Case& c : std::vector<Case>{
           {"ftp://rpc.example", R"(no known transport for URL scheme "ftp")"},
           {"wss://rpc.example", R"(no known transport for URL scheme "wss")"},
           {"/var/run/geth.ipc", R"(no known transport for URL scheme "")"},
           {"://rpc.example", R"(parse "://rpc.example": missing protocol scheme)"},
           {"http://rpc.example:port/",
            R"(parse "http://rpc.example:port/": invalid port ":port" after host)"},
           {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
           {"http://rpc.example/%zz", R"(parse "http://rpc.example/%zz": invalid URL escape "%zz")"},
           {"http://rpc.example/\n",
            R"(parse "http://rpc.example/\n": net/url: invalid control character in URL)"},
       }) {
    LogCapture logs;
    auto r = NewClient(c.url, "", true);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().text(), "failed to connect to Ethereum RPC: " + c.error);
    EXPECT_TRUE(logs.lines().empty());
  }
  // Accepted forms: an upper-case scheme, a path with a query string, and a bracketed IPv6 host
  // with a port.
  for (std::string url : {"http://127.0.0.1:8545", "HTTPS://rpc.example/v2/key?x=1", "http://[::1]:8545/"}) {
    EXPECT_TRUE(NewClient(url, "", true).has_value()) << url;
  }
}

// Pins the exact request bytes. Ids count up per client from 1, "from" is the zero address, the
// block is "latest", and "to" is the node's default address ending in aa. The getModel input is
// the selector followed by the id as a 32-byte big-endian word: 63 zeros then "7" makes 64 hex
// digits for id 7.
TEST(ArkiveClient, SendsExactJSONRPCRequests) {
  auto node = std::make_shared<FakeNode>();
  node->add(7, Record{.name = "SDXL 1.0"});
  auto client = clientFor(node);
  auto scope = base::Scope::root();
  ASSERT_TRUE(base::runSync(client->GetModelCount(scope)).has_value());
  ASSERT_TRUE(base::runSync(client->GetModel(scope, 7)).has_value());
  auto calls = node->calls();
  ASSERT_EQ(calls.size(), 2u);
  // Object keys come out in alphabetical order (from, input, to). The whole line is compared, so
  // ordering matters.
  EXPECT_EQ(
      calls[0].body,
      R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"from":"0x0000000000000000000000000000000000000000",)"
      R"("input":"0x4989dbb0","to":"0x00000000000000000000000000000000000000aa"},"latest"]})");
  EXPECT_EQ(
      calls[1].body,
      R"({"jsonrpc":"2.0","id":2,"method":"eth_call","params":[{"from":"0x0000000000000000000000000000000000000000",)"
      R"("input":"0x6d361694)" +
          std::string(63, '0') + R"(7","to":"0x00000000000000000000000000000000000000aa"},"latest"]})");
}

// The default transport: JSON-RPC as an HTTP POST through the outbound client.
TEST(ArkiveClient, TalksHTTPToTheEndpoint) {
  using namespace std::chrono_literals;
  // The handler may run on the server's own thread, hence the atomic. Replies follow the request
  // order: 1 is a count of 5 as one 32-byte word, 2 is a 429 with a body, 3 is a 503 with none,
  // and every later one stalls.
  std::atomic<int> served{0};
  testing_http::FakeServer server([&](testing_http::Conn& c, const testing_http::Request&) {
    switch (++served) {
      case 1:
        c.reply(200, testing::rpcResult("\"0x" + std::string(63, '0') + "5\""),
                "Content-Type: application/json\r\n");
        break;
      case 2:
        c.reply(429, "slow down");
        break;
      case 3:
        c.reply(503, "");
        break;
      default:
        c.stall(10s);
    }
  });
  LogCapture logs;
  // No transport in the options, so the default HTTP transport talks to the fake server. The
  // "/rpc" path must reach the server unchanged.
  auto client = NewClient(server.url("/rpc"), "0xaa", true);
  ASSERT_TRUE(client.has_value()) << errorText(client);
  auto scope = base::Scope::root();
  EXPECT_EQ(base::runSync((*client)->GetModelCount(scope)).value(), 5);
  // A non-2xx status becomes its code and reason phrase, then ": " and the body only when the body
  // is non-empty (compare the 503 below).
  EXPECT_EQ(errorText(base::runSync((*client)->GetModelCount(scope))),
            "getModelCount call failed: 429 Too Many Requests: slow down");
  EXPECT_EQ(errorText(base::runSync((*client)->GetModel(scope, 1))),
            "getModel call failed: 503 Service Unavailable");
  // The 50 ms scope deadline must abort the request during the server's 10 s stall. The 5 s bound
  // shows the deadline ended the call, not the stall, and the text must end with the deadline
  // error.
  auto start = std::chrono::steady_clock::now();
  auto stalled = base::runSync((*client)->GetModel(scope.withTimeout(50ms), 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(errorText(stalled).ends_with("context deadline exceeded")) << errorText(stalled);

  // Only the first request is checked: a POST to the given path with JSON Content-Type and Accept
  // headers. Its body matches the fake node's, so both transports send identical JSON.
  auto requests = server.requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/rpc");
  ASSERT_NE(requests[0].header("Content-Type"), nullptr);
  EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
  ASSERT_NE(requests[0].header("Accept"), nullptr);
  EXPECT_EQ(*requests[0].header("Accept"), "application/json");
  EXPECT_EQ(
      requests[0].body,
      R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"from":"0x0000000000000000000000000000000000000000",)"
      R"("input":"0x4989dbb0","to":"0x00000000000000000000000000000000000000aa"},"latest"]})");
}

// The node's contract sits at its default address, not 0xbb, so eth_call comes back empty. The
// client then asks eth_getCode for 0xbb as request id 2 and reports the missing code.
TEST(ArkiveClient, EmptyAnswerAsksForTheContractCode) {
  auto node = std::make_shared<FakeNode>();
  auto client = clientFor(node, "0xbb");  // no contract there
  auto r = base::runSync(client->GetModelCount(base::Scope::root()));
  EXPECT_EQ(errorText(r), "getModelCount call failed: no contract code at given address");
  auto calls = node->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(
      calls[1].body,
      R"({"jsonrpc":"2.0","id":2,"method":"eth_getCode","params":["0x00000000000000000000000000000000000000bb","latest"]})");

  // With code at the address, the empty answer is a decoding failure of the call.
  node->hook = [](const testing::Call& c, std::size_t) -> std::optional<base::Result<HttpReply>> {
    if (c.method == "eth_call") return HttpReply{200, testing::rpcResult("\"0x\"")};
    return std::nullopt;
  };
  node->address = chain::abi::parseAddressLenient("0xbb");
  auto r2 = base::runSync(client->GetModel(base::Scope::root(), 1));
  EXPECT_EQ(errorText(r2), "getModel call failed: abi: cannot decode an empty answer: 1 value(s) expected");
}

TEST(ArkiveClient, ReportsRPCFailures) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;
  };
  // Each case feeds getModelCount one raw reply and expects one error text after the shared
  // prefix. Failures are checked in this order: HTTP status, JSON shape, JSON-RPC error (message,
  // else its code), result format, then ABI length. "0x0001" is 2 bytes where the uint256 needs
  // 32.
  const std::string prefix = "getModelCount call failed: ";
  for (const Case& c : std::vector<Case>{
           {"rate limited", 429, R"({"error":"slow down"})",
            R"(429 Too Many Requests: {"error":"slow down"})"},
           {"status without body", 503, "", "503 Service Unavailable"},
           {"unknown status", 599, "x", "599: x"},
           {"rpc error", 200,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"execution reverted"}})",
            "execution reverted"},
           {"rpc error without message", 200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005}})",
            "json-rpc error -32005"},
           {"no result", 200, R"({"jsonrpc":"2.0","id":1})", "JSON-RPC response has no result"},
           {"result not text", 200, R"({"jsonrpc":"2.0","id":1,"result":12})",
            "invalid JSON-RPC result: not a hex string"},
           {"no prefix", 200, R"({"jsonrpc":"2.0","id":1,"result":"1234"})",
            "invalid JSON-RPC result: hex string without 0x prefix"},
           {"odd hex", 200, R"({"jsonrpc":"2.0","id":1,"result":"0x123"})",
            "invalid JSON-RPC result: hex string of odd length"},
           {"bad hex", 200, R"({"jsonrpc":"2.0","id":1,"result":"0xzz"})",
            "invalid JSON-RPC result: invalid hex string"},
           {"short answer", 200, R"({"jsonrpc":"2.0","id":1,"result":"0x0001"})",
            "abi: answer too short: 32 bytes needed at byte 0, 2 bytes in all"},
           {"not an object", 200, R"([1,2])", "invalid JSON-RPC response: not a JSON object"},
       }) {
    // A fresh node and client per case, so ids and hook state do not carry over.
    auto client = clientFor(nodeAnswering(c.status, c.body));
    EXPECT_EQ(errorText(base::runSync(client->GetModelCount(base::Scope::root()))), prefix + c.error)
        << c.what;
  }
  // Truncated JSON: only the prefix is pinned, leaving the parser's own wording free.
  auto malformed = clientFor(nodeAnswering(200, "{\"jsonrpc\":"));
  EXPECT_TRUE(base::runSync(malformed->GetModelCount(base::Scope::root()))
                  .error()
                  .text()
                  .starts_with("getModelCount call failed: invalid JSON-RPC response: "));

  // A transport failure comes through with its own text; the read honours an ended scope.
  auto node = std::make_shared<FakeNode>();
  auto client = clientFor(node);
  // The scope is cancelled before the read starts. The transport's cancellation error passes
  // through whole under the getModel prefix.
  auto scope = base::Scope::root();
  scope.cancel();
  EXPECT_EQ(errorText(base::runSync(client->GetModel(scope, 1))),
            "getModel call failed: Post \"fake\": context canceled");
}

// Only the low 64 bits of the 256-bit count are kept, read as signed: 2^63 comes back as
// INT64_MIN.
TEST(ArkiveClient, CountKeepsTheLow64BitsAsASignedNumber) {
  auto node = std::make_shared<FakeNode>();
  auto client = clientFor(node);
  auto scope = base::Scope::root();
  node->count = testing::wordOf(std::uint64_t{1} << 63);
  EXPECT_EQ(base::runSync(client->GetModelCount(scope)).value(), INT64_MIN);
  node->count = testing::wordOf(5);
  // Byte 0 is the most significant byte of the big-endian word. Its 2^248 lies above the kept 64
  // bits, so the count still reads 5.
  node->count[0] = 0x01;  // 2^248 + 5
  EXPECT_EQ(base::runSync(client->GetModelCount(scope)).value(), 5);
}

TEST(ArkiveClient, DecodesAFullRecord) {
  auto node = std::make_shared<FakeNode>();
  // Byte 23 of the 32-byte big-endian word carries 2^64. SizeBytes keeps only the low 64 bits, so
  // 2^64 + 7 reads as 7.
  chain::abi::Word size = testing::wordOf(7);
  size[23] = 0x01;  // 2^64 + 7
  node->add(3, Record{.name = "Wan2.2-T2V-A14B-HQ",
                      .fileName = "wan2_2_t2v_14b_hq.safetensors",
                      .modelType = 2,
                      .sizeBytes = size,
                      .format = "gguf",
                      .baseModel = "wan",
                      .inpainting = true,
                      .img2img = false,
                      .controlnet = true,
                      .lora = false,
                      .nsfw = true});
  node->add(4, Record{.name = "Empty", .empty = true});
  auto client = clientFor(node);
  auto scope = base::Scope::root();

  // The fake node fills the record for id 3 with a hash of all 3s. The Description is not in the
  // Record; it is built from the name by the rules tested below. The record's format lands in
  // Architecture, IsActive comes back true without being set, and GetModel leaves Constraints
  // null.
  auto m = base::runSync(client->GetModel(scope, 3));
  ASSERT_TRUE(m.has_value()) << errorText(m);
  ASSERT_NE(*m, nullptr);
  const OnChainModel& r = **m;
  EXPECT_EQ(r.ModelHash, (std::array<std::uint8_t, 32>{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                                       3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
  EXPECT_EQ(r.ModelType, 2);
  EXPECT_EQ(r.DisplayName, "Wan2.2-T2V-A14B-HQ");
  EXPECT_EQ(r.FileName, "wan2_2_t2v_14b_hq.safetensors");
  EXPECT_EQ(r.Description, "WAN 2.2 Text-to-Video 14B model - High quality mode");
  EXPECT_EQ(r.SizeBytes, 7u);
  EXPECT_EQ(r.Architecture, "gguf");
  EXPECT_EQ(r.BaseModel, "wan");
  EXPECT_TRUE(r.Inpainting);
  EXPECT_FALSE(r.Img2Img);
  EXPECT_TRUE(r.Controlnet);
  EXPECT_FALSE(r.Lora);
  EXPECT_TRUE(r.IsActive);
  EXPECT_TRUE(r.IsNSFW);
  EXPECT_EQ(r.Constraints, nullptr);

  // An all-zero hash means no model, whatever else the record holds; so does an unset number.
  EXPECT_EQ(base::runSync(client->GetModel(scope, 4)).value(), nullptr);
  EXPECT_EQ(base::runSync(client->GetModel(scope, 99)).value(), nullptr);
}

// The parser takes a decoded ABI value rather than raw bytes. Anything but a tuple is refused with
// an error naming the value's type.
TEST(ArkiveClient, ParsesRecordsLeniently) {
  using chain::abi::Value;
  // Not a record.
  EXPECT_EQ(errorText(parseModelViaReflection(Value::uint(256, 1))), "expected struct, got *big.Int");
  EXPECT_EQ(errorText(parseModelViaReflection(Value::string("x"))), "expected struct, got string");
  EXPECT_EQ(errorText(parseModelViaReflection(Value::array(chain::abi::Type::string(), {}))),
            "expected struct, got []string");

  // Member names matched regardless of case; missing and mistyped members take defaults.
  Value odd =
      Value::tuple({"MODELHASH", "NAME", "fileName", "sizeBytes", "isActive", "modelType", "img2img"},
                   {Value::fixedBytes(std::string(32, '\x09')), Value::string("ICBINP"), Value::uint(8, 5),
                    Value::int_(256, -9), Value::uint(8, 1), Value::uint(16, 0x1234), Value::string("yes")});
  // Members are matched by name whatever the case, so MODELHASH and NAME count. A uint8 fileName
  // is ignored and gives "". An int256 of -9 gives size 9. A uint8 isActive is not a bool, so it
  // stays false. A uint16 0x1234 modelType keeps its low byte 0x34. A string img2img gives false,
  // and the missing format leaves Architecture empty. The Description is derived from the name.
  auto m = parseModelViaReflection(odd);
  ASSERT_TRUE(m.has_value());
  ASSERT_NE(*m, nullptr);
  EXPECT_EQ((*m)->DisplayName, "ICBINP");
  EXPECT_EQ((*m)->Description, "ICBINP model");
  EXPECT_EQ((*m)->FileName, "");   // not a text
  EXPECT_EQ((*m)->SizeBytes, 9u);  // magnitude of a signed integer
  EXPECT_FALSE((*m)->IsActive);    // not a bool
  EXPECT_EQ((*m)->ModelType, 0x34);
  EXPECT_FALSE((*m)->Img2Img);
  EXPECT_EQ((*m)->Architecture, "");

  // A hash of the wrong shape stays zero: no model.
  Value shortHash = Value::tuple({"modelHash", "name"}, {Value::fixedBytes("abc"), Value::string("x")});
  // A 3-byte hash does not fill the 32-byte field, so the hash stays zero and the result is no
  // model. An empty tuple ends the same way.
  EXPECT_EQ(parseModelViaReflection(shortHash).value(), nullptr);
  EXPECT_EQ(parseModelViaReflection(Value::tuple({}, {})).value(), nullptr);
}

// Matching ignores case, and the order of checks decides mixed names. A name with i2v anywhere,
// even inside "ti2v" or alongside t2v and another family's token, gets the image-to-video text.
// t2v with 14b and hq gets the high-quality text, and plain t2v the general one. "xl" alone picks
// the XL text. Unmatched names get " model" appended unchanged, so "" gives " model" and non-ASCII
// names pass through.
TEST(ArkiveClient, DescriptionsFollowTheNameRules) {
  struct Case {
    std::string name, description;
  };
  for (const Case& c : std::vector<Case>{
           {"Wan2.2-I2V-A14B", "WAN 2.2 Image-to-Video generation model"},
           {"wan2_2_ti2v_5b", "WAN 2.2 Image-to-Video generation model"},
           {"Wan2.2-T2V-A14B-HQ", "WAN 2.2 Text-to-Video 14B model - High quality mode"},
           {"wan2.2-t2v-a14b", "WAN 2.2 Text-to-Video model"},
           {"WAN2.2 animate", "WAN 2.2 Video generation model"},
           {"wan2.2 flux i2v t2v", "WAN 2.2 Image-to-Video generation model"},
           {"FLUX.1-Kontext-dev", "FLUX Kontext model for context-aware image generation"},
           {"flux.1-krea-dev", "FLUX Krea model - Advanced image generation"},
           {"Flux.1-Schnell fp8 (Compact)", "FLUX Schnell - Fast image generation"},
           {"FLUX.1-dev", "FLUX.1 model for high-quality image generation"},
           {"Juggernaut XL", "Stable Diffusion XL model"},
           {"SDXL 1.0", "Stable Diffusion XL model"},
           {"Chroma", "Chroma model for image generation"},
           {"ltxv", "LTX Video generation model"},
           {"LTX-2", "LTX Video generation model"},
           {"ICBINP", "ICBINP model"},
           {"", " model"},
           {"ÉCLAIR", "ÉCLAIR model"},
       }) {
    EXPECT_EQ(generateDescription(c.name), c.description) << c.name;
  }
}

TEST(ArkiveClient, RegistryInterfaceParses) {
  // Each registry function must be found by name with its canonical signature, 4-byte selector,
  // view mutability and one output. getModelCount's selector is the one sent in the requests
  // above.
  auto iface = chain::abi::Interface::parseJson(kRegistryABI);
  ASSERT_TRUE(iface.has_value()) << errorText(iface);
  struct Want {
    std::string name, signature, selector, outputs;
  };
  for (const Want& w : std::vector<Want>{
           {"isModelExists", "isModelExists(uint256)", "d7c792b7", "bool"},
           {"getModel", "getModel(uint256)", "6d361694",
            "(bytes32,uint8,string,string,string,string,string,uint256,string,string,uint32,string,bool,bool,"
            "bool,"
            "bool,bool,bool,uint256,address)"},
           {"getModelCount", "getModelCount()", "4989dbb0", "uint256"},
           {"getConstraints", "getConstraints(bytes32)", "002828c0",
            "(uint16,uint16,uint16,uint16,uint8,bytes32[],bytes32[],bool)"},
       }) {
    const chain::abi::Function* f = iface->find(w.name);
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->signature(), w.signature);
    EXPECT_EQ(chain::abi::toHex(f->selector), w.selector);
    EXPECT_EQ(f->stateMutability, "view");
    ASSERT_EQ(f->outputs.size(), 1u);
    EXPECT_EQ(f->outputs[0].type.canonical(), w.outputs);
  }
  // Tuple types keep their member names, which the lenient record parser matches on. Member 13 of
  // getModel's output is img2img.
  EXPECT_EQ(iface->find("getModel")->outputs[0].type.names.at(13), "img2img");

  // Rejected: empty text, an object instead of an array, a non-object entry, a uint7 type, a
  // non-numeric array size, and a function with no name.
  for (std::string_view bad :
       {"", "{}", "[1]", R"([{"type":"function","name":"f","inputs":[{"type":"uint7"}]}])",
        R"([{"type":"function","name":"f","inputs":[{"type":"tuple[x]","components":[]}]}])",
        R"([{"type":"function","inputs":[]}])"}) {
    EXPECT_FALSE(chain::abi::Interface::parseJson(bad).has_value()) << bad;
  }
  // Events and errors are skipped; tuple arrays keep their component names.
  auto other = chain::abi::Interface::parseJson(
      R"([{"type":"event","name":"E","inputs":[]},{"name":"h","inputs":[{"name":"xs","type":"tuple[2][]",)"
      R"("components":[{"name":"a","type":"string"}]}]}])");
  // The event is skipped, leaving one function. A tuple array keeps its component in the canonical
  // form, written as "(string)[2][]".
  ASSERT_TRUE(other.has_value()) << errorText(other);
  ASSERT_EQ(other->functions.size(), 1u);
  EXPECT_EQ(other->functions[0].signature(), "h((string)[2][])");
}

}  // namespace
}  // namespace arkive
