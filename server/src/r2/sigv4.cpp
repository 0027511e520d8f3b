#include "r2/sigv4.h"

#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "base/url.h"

namespace r2::sigv4 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

const CryptoPP::byte* bytes(std::string_view s) {
  return reinterpret_cast<const CryptoPP::byte*>(s.data());
}

std::string sha256Hex(std::string_view data) {
  std::array<CryptoPP::byte, CryptoPP::SHA256::DIGESTSIZE> out{};
  CryptoPP::SHA256().CalculateDigest(out.data(), bytes(data), data.size());
  return base::text::toHex(out);
}

// HMAC takes a key of any length, so this cannot fail.
std::string hmac(std::string_view key, std::string_view data) {
  std::array<CryptoPP::byte, CryptoPP::SHA256::DIGESTSIZE> out{};
  CryptoPP::HMAC<CryptoPP::SHA256> mac(bytes(key), key.size());
  mac.CalculateDigest(out.data(), bytes(data), data.size());
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Encoded key=value pairs in byte order of the encoded key (then value), joined by "&".
std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [k, v] : params) encoded.emplace_back(uriEncode(k, false), uriEncode(v, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

}  // namespace

std::string uriEncode(std::string_view s, bool keepSlash) {
  return base::url::escape(s, keepSlash ? "/" : "");
}

std::string amzDate(std::chrono::sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

base::Result<Signer> Signer::New(std::string accessKeyID, std::string secretAccessKey) {
  return Signer(std::move(accessKeyID), std::move(secretAccessKey));
}

// kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), service), "aws4_request").
std::string Signer::signingKey(std::string_view date, const Request& req) const {
  std::string key = hmac("AWS4" + secret_, date);
  for (const std::string_view part :
       {std::string_view(req.region), std::string_view(req.service), std::string_view("aws4_request")}) {
    key = hmac(key, part);
  }
  return key;
}

base::Result<Presigned> Signer::presign(const Request& req) const {
  if (req.host.empty()) return base::fail("no host to sign");
  const std::string date = amzDate(req.time);
  const std::string day = date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, req.region, req.service);

  std::vector<std::pair<std::string, std::string>> params = req.query;
  params.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  params.emplace_back("X-Amz-Credential", accessKeyID_ + "/" + scope);
  params.emplace_back("X-Amz-Date", date);
  params.emplace_back("X-Amz-Expires", std::to_string(req.expiresSeconds));
  params.emplace_back("X-Amz-SignedHeaders", "host");

  Presigned out;
  const std::string query = canonicalQuery(params);
  const std::string_view uri = req.canonicalURI.empty() ? std::string_view("/") : req.canonicalURI;
  out.canonicalRequest =
      fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", req.method, uri, query, req.host);

  out.stringToSign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, date, scope, sha256Hex(out.canonicalRequest));
  const std::string mac = hmac(signingKey(day, req), out.stringToSign);
  out.signature = base::text::toHex(mac);
  out.query = query + "&X-Amz-Signature=" + out.signature;
  return out;
}

}  // namespace r2::sigv4
