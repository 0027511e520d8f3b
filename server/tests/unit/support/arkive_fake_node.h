#pragma once
// In-memory stand-ins for the registry tests: a JSON-RPC node that serves a registry contract,
// a clock that only moves when told to (or when the walk waits), and a log capture.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arkive/client.h"
#include "arkive/rpc.h"
#include "base/log.h"
#include "chain/abi.h"
#include "json/json.h"

namespace arkive::testing {

// One registry record as the contract would return it.
// Members carry initialisers so that designated initialisers may leave any of them out.
struct Record {
  std::string name{};
  std::string fileName{};
  bool active = true;
  bool empty = false;  // all-zero model hash: the number holds no model
  std::uint8_t modelType = 1;
  chain::abi::Word sizeBytes = {};
  std::string format = "safetensors";
  std::string baseModel = "base";
  bool inpainting = false, img2img = true, controlnet = false, lora = true, nsfw = false;
};

inline chain::abi::Word wordOf(std::uint64_t v) {
  chain::abi::Word w{};
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return w;
}

// The 20-member getModel tuple for a record.
inline chain::abi::Value recordValue(const Record& r, std::uint8_t hashByte) {
  using chain::abi::Value;
  std::string hash(32, r.empty ? '\0' : static_cast<char>(hashByte));
  chain::Address creator{};
  creator[19] = 0x42;
  return Value::tuple(
      {"modelHash",  "modelType",    "fileName", "name",   "version",   "ipfsCid",    "downloadUrl",
       "sizeBytes",  "quantization", "format",   "vramMB", "baseModel", "inpainting", "img2img",
       "controlnet", "lora",         "isActive", "isNSFW", "timestamp", "creator"},
      {Value::fixedBytes(hash),
       Value::uint(8, r.modelType),
       Value::string(r.fileName),
       Value::string(r.name),
       Value::string("1.0"),
       Value::string("bafy"),
       Value::string("https://files.example/m"),
       Value::uintWord(256, r.sizeBytes),
       Value::string("fp16"),
       Value::string(r.format),
       Value::uint(32, 12000),
       Value::string(r.baseModel),
       Value::boolean(r.inpainting),
       Value::boolean(r.img2img),
       Value::boolean(r.controlnet),
       Value::boolean(r.lora),
       Value::boolean(r.active),
       Value::boolean(r.nsfw),
       Value::uint(256, 1700000000),
       Value::address(creator)});
}

inline std::string hexResult(const chain::abi::Bytes& b) {
  return "0x" + chain::abi::toHex(b);
}

inline std::string rpcResult(std::string_view resultJson) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + std::string(resultJson) + "}";
}

// A clock that stands still until advanced; waiting moves it to the moment waited for, or to
// the scope's deadline when that comes first (which then counts as the scope ending). It starts
// at the real steady time so that scope deadlines can be compared with it.
class FakeClock final : public Clock {
 public:
  FakeClock() : now_(std::chrono::steady_clock::now()) {}

  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  base::Task<bool> waitUntil(const base::Scope& scope, TimePoint until) const override {
    if (scope.done()) co_return true;
    std::lock_guard lock(mu_);
    auto deadline = scope.deadline();
    if (deadline && *deadline <= until) {
      now_ = std::max(now_, *deadline);
      co_return true;
    }
    now_ = std::max(now_, until);
    co_return false;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  mutable TimePoint now_;
};

// One request the node received.
struct Call {
  std::string body;
  std::string method;
  std::string function;      // "getModelCount", "getModel" or "" for other requests
  std::int64_t modelID = 0;  // getModel only
  std::string to;            // eth_call: the called address, as sent
  Clock::TimePoint at{};     // the test clock's time when the request arrived
};

// A JSON-RPC node holding one registry contract at `address`.
class FakeNode final : public Transport {
 public:
  // Called for each request before the default answer; a value replaces that answer.
  using Hook = std::function<std::optional<base::Result<HttpReply>>(const Call&, std::size_t index)>;

  explicit FakeNode(std::shared_ptr<const Clock> clock = SteadyClock()) : clock_(std::move(clock)) {}

  chain::Address address = chain::abi::parseAddressLenient("0x00000000000000000000000000000000000000aa");
  chain::abi::Word count = {};
  std::map<std::int64_t, Record> records;
  std::string code = "0x6080";
  Hook hook;

  void setCount(std::uint64_t n) { count = wordOf(n); }
  void add(std::int64_t id, Record r) {
    records[id] = std::move(r);
    if (static_cast<std::uint64_t>(id) > chain::abi::Value::uintWord(256, count).low64()) setCount(id);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::int64_t> modelReads() const {
    std::vector<std::int64_t> out;
    for (const Call& c : calls()) {
      if (c.function == "getModel") out.push_back(c.modelID);
    }
    return out;
  }

  base::Task<base::Result<HttpReply>> post(const base::Scope& scope, const std::string& body) const override {
    if (auto r = scope.reason()) co_return base::fail(base::Error::wrap("Post \"fake\"", *r));
    Call call = parse(body);
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      index = calls_.size();
      calls_.push_back(call);
    }
    if (hook) {
      if (auto replaced = hook(call, index)) co_return *replaced;
    }
    co_return HttpReply{200, answer(call)};
  }

 private:
  Call parse(const std::string& body) const {
    Call c;
    c.body = body;
    c.at = clock_->now();
    auto doc = json::parse(body, json::Ending::OnlyBlanks);
    EXPECT_TRUE(doc.has_value()) << body;
    if (!doc) return c;
    for (const auto& [k, v] : doc->members()) {
      if (k == "method") c.method = v.text();
      if (k != "params" || c.method != "eth_call" || v.items().empty()) continue;
      for (const auto& [pk, pv] : v.items()[0].members()) {
        if (pk == "to") c.to = pv.text();
        if (pk != "input") continue;
        chain::abi::Bytes input = chain::abi::fromHex(pv.text()).value_or(chain::abi::Bytes{});
        if (input.size() < 4) continue;
        std::array<std::uint8_t, 4> sel{input[0], input[1], input[2], input[3]};
        if (sel == chain::abi::selector("getModelCount()")) c.function = "getModelCount";
        if (sel == chain::abi::selector("getModel(uint256)") && input.size() == 36) {
          c.function = "getModel";
          c.modelID = static_cast<std::int64_t>(chain::abi::Value::uintWord(256, wordAt(input, 4)).low64());
        }
      }
    }
    return c;
  }

  static chain::abi::Word wordAt(const chain::abi::Bytes& b, std::size_t pos) {
    chain::abi::Word w{};
    std::copy_n(b.begin() + pos, 32, w.begin());
    return w;
  }

  std::string answer(const Call& c) const {
    std::string here = "0x" + chain::abi::toHex(address);
    if (c.method == "eth_getCode") {
      return rpcResult(c.body.find(here) != std::string::npos ? "\"" + code + "\"" : "\"0x\"");
    }
    // An address without a contract answers every call with no bytes.
    if (c.method == "eth_call" && c.to != here) return rpcResult("\"0x\"");
    if (c.function == "getModelCount") {
      return rpcResult("\"" + hexResult(chain::abi::Bytes(count.begin(), count.end())) + "\"");
    }
    if (c.function == "getModel") {
      auto it = records.find(c.modelID);
      Record r = it != records.end() ? it->second : Record{.active = false, .empty = true};
      chain::abi::Value v = recordValue(r, static_cast<std::uint8_t>(c.modelID));
      auto types = std::vector<chain::abi::Type>{v.type};
      auto encoded = chain::abi::encode(types, std::vector<chain::abi::Value>{v});
      EXPECT_TRUE(encoded.has_value());
      return rpcResult("\"" + hexResult(encoded.value_or(chain::abi::Bytes{})) + "\"");
    }
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"the method does not exist"}})";
  }

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

// Collects the log lines written while it lives, without their date and time prefix.
class LogCapture {
 public:
  LogCapture() { base::log::setSinkForTesting(&LogCapture::sink, this); }
  ~LogCapture() { base::log::setSinkForTesting(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  static void sink(std::string_view line, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    // "2025/03/07 14:05:09 " is 20 bytes.
    std::string text(line.size() >= 20 ? line.substr(20) : line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard lock(self->mu_);
    self->lines_.push_back(std::move(text));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace arkive::testing
