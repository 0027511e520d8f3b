/*
 * Tests config::Load, which reads the environment variables named by config::Settings() and
 * returns a Loaded holding either a Config or an error, plus a list of warnings. Every test goes
 * through load(), which clears all known variables, sets only the requested ones, loads, and
 * clears again, so no value reaches another test or comes in from the shell. The cases cover
 * defaults, trimming, flags that must match exactly, bad values that keep their default with a
 * warning, bad values that end the start with an error, and parsing of origins, rate rules and
 * proxy ranges.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "arkive/defaults.h"

namespace {

// Unsets every variable the service reads.
void unsetAll() {
  // Going through the Settings() list removes each variable a setting declares, including any left
  // set by the shell that runs the tests.
  for (const config::Setting& s : config::Settings()) unsetenv(std::string(s.name).c_str());
}

// Runs Load() with exactly the given variables set.
config::Loaded load(std::initializer_list<std::pair<const char*, const char*>> vars) {
  // Clearing first drops whatever an earlier call or the environment left behind.
  unsetAll();
  // The overwrite flag 1 replaces an existing value, so if a name is given twice, the later pair
  // wins.
  for (const auto& [k, v] : vars) setenv(k, v, 1);
  config::Loaded loaded = config::Load();
  // Clearing again keeps these values out of the next load.
  unsetAll();
  return loaded;
}

// The settings of a start that must go on, and the warnings it gave.
struct Read : config::Config {
  // Read joins the Config fields with the warnings, so one return value carries both.
  std::vector<std::string> warnings;
};
Read loadWith(std::initializer_list<std::pair<const char*, const char*>> vars) {
  config::Loaded loaded = load(vars);
  // The streamed error text is evaluated only when the expectation fails, which is the only case
  // where error() holds a value.
  EXPECT_TRUE(loaded.config.has_value()) << loaded.config.error().text();
  // If loading failed, value_or supplies a default Config so the test goes on and reports
  // mismatches instead of crashing. The first brace member initializes the Config base.
  return {loaded.config.value_or(config::Config{}), std::move(loaded.warnings)};
}

TEST(Config, DefaultsWithNothingSet) {
  Read c = loadWith({});
  EXPECT_EQ(c.Address, ":4000");
  EXPECT_EQ(c.APIBaseURL, "https://kelvo.example/api/v2");
  EXPECT_EQ(c.ClientAgent, "KELVO-Art-Gallery:v2");
  EXPECT_EQ(c.DefaultAPIKey, "");
  EXPECT_EQ(c.ModelPresetPath, "./server/config/model_presets.json");
  EXPECT_FALSE(c.AllowedOrigins.has_value());
  EXPECT_EQ(c.GalleryStorePath, "./data/gallery.json");
  EXPECT_TRUE(c.ArkiveEnabled);
  // Only non-empty is checked here. The exact value is compared with the registry client's
  // constant in the last test.
  EXPECT_FALSE(c.ArkiveRPCURL.empty());
  EXPECT_EQ(c.ArkiveContractAddress.size(), 42u);
  EXPECT_FALSE(c.R2Enabled);
  EXPECT_EQ(c.R2TransientBucket, "tessel-transient");
  EXPECT_EQ(c.R2PermanentBucket, "tessel-permanent");
}

TEST(Config, TrimmedValuesFallBackWhenBlank) {
  // A value of only white space counts as unset and falls back to the default.
  EXPECT_EQ(loadWith({{"GALLERY_SERVER_ADDR", " \t "}}).Address, ":4000");
  // Surrounding spaces and the newline are trimmed off; the rest is kept.
  EXPECT_EQ(loadWith({{"GALLERY_SERVER_ADDR", "  :8080 \n"}}).Address, ":8080");
  // U+00A0 and U+2003 are white space too.
  EXPECT_EQ(loadWith({{"GALLERY_STORE_PATH", "\xC2\xA0/tmp/g.json\xE2\x80\x83"}}).GalleryStorePath,
            "/tmp/g.json");
}

// An unset or blank value gives the default, on. After trimming, only lowercase "true" keeps the
// registry on, and any other text turns it off.
TEST(Config, ArkiveFlagIsExactlyTrue) {
  struct Case {
    const char* value;  // nullptr: unset
    bool enabled;
  } cases[] = {{nullptr, true}, {"", true},   {" true ", true}, {"true", true},  {"True", false},
               {"TRUE", false}, {"1", false}, {"yes", false},   {"false", false}};
  for (const Case& tc : cases) {
    // A null value means the variable stays unset, so load runs with nothing set.
    config::Config c = tc.value ? loadWith({{"ARKIVE_ENABLED", tc.value}}) : loadWith({});
    EXPECT_EQ(c.ArkiveEnabled, tc.enabled) << (tc.value ? tc.value : "(unset)");
  }
}

TEST(Config, ArkiveFlagOtherThanTrueOrFalseIsReported) {
  EXPECT_TRUE(loadWith({{"ARKIVE_ENABLED", "false"}}).warnings.empty());
  // A blank value is treated like unset and gives no warning.
  EXPECT_TRUE(loadWith({{"ARKIVE_ENABLED", " "}}).warnings.empty());
  // The warning quotes the trimmed text, so " True " is reported as "True".
  EXPECT_EQ(
      loadWith({{"ARKIVE_ENABLED", " True "}}).warnings,
      (std::vector<std::string>{"ARKIVE_ENABLED=\"True\" is neither true nor false; the registry is off"}));
}

TEST(Config, OperationSettings) {
  Read d = loadWith({});
  // The defaults are 60, 60 and 120 seconds, metrics on and access log off.
  EXPECT_EQ(std::tuple(d.HeaderTimeout.count(), d.BodyTimeout.count(), d.IdleTimeout.count(),
                       d.MetricsEnabled, d.AccessLog),
            std::tuple(60, 60, 120, true, false));
  EXPECT_TRUE(d.warnings.empty());

  // " 5 " is trimmed. 0 and 86400 are the two ends of the accepted range, and both load without a
  // warning.
  Read set = loadWith({{"GALLERY_HEADER_TIMEOUT_SECONDS", " 5 "},
                       {"GALLERY_BODY_TIMEOUT_SECONDS", "0"},
                       {"GALLERY_IDLE_TIMEOUT_SECONDS", "86400"},
                       {"GALLERY_METRICS", "false"},
                       {"GALLERY_ACCESS_LOG", "true"}});
  EXPECT_EQ(std::tuple(set.HeaderTimeout.count(), set.BodyTimeout.count(), set.IdleTimeout.count(),
                       set.MetricsEnabled, set.AccessLog),
            std::tuple(5, 0, 86400, false, true));
  EXPECT_TRUE(set.warnings.empty());

  // Unusable values keep the default and say so.
  struct Case {
    const char* variable;
    const char* value;
    const char* problem;
  } cases[] = {
      {"GALLERY_HEADER_TIMEOUT_SECONDS", "1.5",
       "GALLERY_HEADER_TIMEOUT_SECONDS=\"1.5\" is not a whole number of seconds from 0 to 86400; using 60"},
      {"GALLERY_BODY_TIMEOUT_SECONDS", "-1",
       "GALLERY_BODY_TIMEOUT_SECONDS=\"-1\" is not a whole number of seconds from 0 to 86400; using 60"},
      {"GALLERY_IDLE_TIMEOUT_SECONDS", "86401",
       "GALLERY_IDLE_TIMEOUT_SECONDS=\"86401\" is not a whole number of seconds from 0 to 86400; using 120"},
      {"GALLERY_METRICS", "no", "GALLERY_METRICS=\"no\" is neither true nor false; using true"},
      {"GALLERY_ACCESS_LOG", "1", "GALLERY_ACCESS_LOG=\"1\" is neither true nor false; using false"},
  };
  // Each case sets one bad variable. It yields exactly one warning, and all five values stay at
  // their defaults, so one rejected value does not disturb the others.
  for (const Case& tc : cases) {
    Read c = loadWith({{tc.variable, tc.value}});
    EXPECT_EQ(c.warnings, std::vector<std::string>{tc.problem}) << tc.variable;
    EXPECT_EQ(std::tuple(c.HeaderTimeout.count(), c.BodyTimeout.count(), c.IdleTimeout.count(),
                         c.MetricsEnabled, c.AccessLog),
              std::tuple(60, 60, 120, true, false))
        << tc.variable;
  }
}

TEST(Config, AllowedOrigins) {
  auto two =
      loadWith({{"GALLERY_ALLOWED_ORIGINS", " https://a.example , https://B.example/ "}}).AllowedOrigins;
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, (std::vector<std::string>{"https://a.example", "https://B.example/"}));

  // Blanks and commas alone give a present but empty list, which is distinct from the unset state
  // checked below.
  auto empty = loadWith({{"GALLERY_ALLOWED_ORIGINS", " , ,, "}}).AllowedOrigins;
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // An empty value leaves AllowedOrigins unset.
  EXPECT_FALSE(loadWith({{"GALLERY_ALLOWED_ORIGINS", ""}}).AllowedOrigins.has_value());
}

TEST(Config, CredentialsAreTakenRaw) {
  // Credentials are not trimmed. Even a lone space as the access key id turns R2 on here.
  Read c = loadWith({{"AWS_ACCESS_KEY_ID", " "}, {"KELVO_API_KEY", "key "}});
  EXPECT_TRUE(c.R2Enabled);
  EXPECT_EQ(c.R2AccessKeyID, " ");
  EXPECT_EQ(c.DefaultAPIKey, "key ");

  // In these cases, one of the access id variables alone enables R2, and the secret keys alone do
  // not.
  EXPECT_TRUE(loadWith({{"SHARED_AWS_ACCESS_ID", "id"}}).R2Enabled);
  EXPECT_FALSE(loadWith({{"AWS_SECRET_ACCESS_KEY", "s"}, {"SHARED_AWS_ACCESS_KEY", "s"}}).R2Enabled);
}

TEST(Config, TypedGalleryAndSignInSettings) {
  Read d = loadWith({});
  // The defaults are 500 items, 0 per wallet, header proof and a one-day session.
  EXPECT_EQ(std::tuple(d.GalleryMaxItems, d.GalleryMaxItemsPerWallet, d.WalletAuth, d.AuthSession),
            std::tuple(500, 0, config::WalletProof::header, std::chrono::seconds(86400)));
  // "signed" maps to WalletProof::signIn. 20001 shows no upper cap is applied at this size.
  Read set = loadWith({{"GALLERY_MAX_ITEMS", " 20001 "},
                       {"GALLERY_MAX_ITEMS_PER_WALLET", "50"},
                       {"GALLERY_WALLET_AUTH", "signed"},
                       {"GALLERY_AUTH_SESSION_SECONDS", "3600"}});
  EXPECT_EQ(std::tuple(set.GalleryMaxItems, set.GalleryMaxItemsPerWallet, set.WalletAuth, set.AuthSession),
            std::tuple(20001, 50, config::WalletProof::signIn, std::chrono::seconds(3600)));
  EXPECT_TRUE(set.warnings.empty());
}

// These values cannot be used and have no safe default: the start ends, naming the value. The
// warnings about other settings are still given.
TEST(Config, ValuesThatStopTheStart) {
  // Each case gives the exact error text for one variable whose value ends the load.
  struct Case {
    const char* variable;
    const char* value;
    const char* error;
  } cases[] = {
      {"GALLERY_MAX_ITEMS", "0", "GALLERY_MAX_ITEMS: want a whole number of at least 1, got \"0\""},
      {"GALLERY_MAX_ITEMS", " ten ", "GALLERY_MAX_ITEMS: want a whole number of at least 1, got \"ten\""},
      {"GALLERY_MAX_ITEMS", "1.5", "GALLERY_MAX_ITEMS: want a whole number of at least 1, got \"1.5\""},
      {"GALLERY_MAX_ITEMS_PER_WALLET", "-1",
       "GALLERY_MAX_ITEMS_PER_WALLET: want a whole number (0: no limit), got \"-1\""},
      {"GALLERY_MAX_ITEMS_PER_WALLET", "lots",
       "GALLERY_MAX_ITEMS_PER_WALLET: want a whole number (0: no limit), got \"lots\""},
      {"GALLERY_WALLET_AUTH", "maybe", "GALLERY_WALLET_AUTH must be \"header\" or \"signed\", not \"maybe\""},
      {"GALLERY_WALLET_AUTH", "Signed",
       "GALLERY_WALLET_AUTH must be \"header\" or \"signed\", not \"Signed\""},
      {"GALLERY_AUTH_SESSION_SECONDS", "0",
       "GALLERY_AUTH_SESSION_SECONDS must be a positive number of seconds"},
      {"GALLERY_AUTH_SESSION_SECONDS", "-5",
       "GALLERY_AUTH_SESSION_SECONDS must be a positive number of seconds"},
      {"GALLERY_AUTH_SESSION_SECONDS", "1h",
       "GALLERY_AUTH_SESSION_SECONDS must be a positive number of seconds"},
      {"GALLERY_RATE_LIMITS", "jobs=10/minute:5",
       "GALLERY_RATE_LIMITS: \"jobs=10/minute:5\" is not class=count/unit:burst (classes jobs, writes, "
       "auth, reads; units s, min, h, day)"},
      {"GALLERY_RATE_LIMITS", "reads=600/min:100, jobs=10/min",
       "GALLERY_RATE_LIMITS: \"jobs=10/min\" is not class=count/unit:burst (classes jobs, writes, auth, "
       "reads; units s, min, h, day)"},
      {"GALLERY_RATE_LIMITS", "job=10/min:5",
       "GALLERY_RATE_LIMITS: \"job=10/min:5\" is not class=count/unit:burst (classes jobs, writes, auth, "
       "reads; units s, min, h, day)"},
      {"GALLERY_RATE_LIMITS", "jobs=0/min:5",
       "GALLERY_RATE_LIMITS: \"jobs=0/min:5\" is not class=count/unit:burst (classes jobs, writes, auth, "
       "reads; units s, min, h, day)"},
      {"GALLERY_RATE_LIMITS", "jobs=10/min:+5",
       "GALLERY_RATE_LIMITS: \"jobs=10/min:+5\" is not class=count/unit:burst (classes jobs, writes, "
       "auth, reads; units s, min, h, day)"},
      {"GALLERY_RATE_LIMITS", "jobs=10/min:5,jobs=1/s:1", "GALLERY_RATE_LIMITS: class jobs is given twice"},
      {"GALLERY_TRUSTED_PROXIES", "10.0.0.0/8, nginx",
       "GALLERY_TRUSTED_PROXIES: \"nginx\" is not an IP address or a CIDR range"},
      {"GALLERY_TRUSTED_PROXIES", "10.0.0.0/33",
       "GALLERY_TRUSTED_PROXIES: \"10.0.0.0/33\" is not an IP address or a CIDR range"},
  };
  for (const Case& tc : cases) {
    // GALLERY_METRICS=no is set beside each fatal value, so the test also checks that warnings are
    // returned together with the error.
    config::Loaded loaded = load({{tc.variable, tc.value}, {"GALLERY_METRICS", "no"}});
    // The assertion stops here so that error() is not read when a config was produced.
    ASSERT_FALSE(loaded.config.has_value()) << tc.variable << "=" << tc.value;
    EXPECT_EQ(loaded.config.error().text(), tc.error);
    EXPECT_EQ(loaded.warnings,
              std::vector<std::string>{"GALLERY_METRICS=\"no\" is neither true nor false; using true"});
  }
}

TEST(Config, RateLimits) {
  Read off = loadWith({});
  // With nothing set, there are no rate rules and no trusted proxies, the client count is 100000,
  // and the default key has no daily job figure.
  EXPECT_TRUE(off.RateLimits.empty());
  EXPECT_TRUE(off.TrustedProxies.empty());
  EXPECT_EQ(off.RateClients, 100000u);
  EXPECT_EQ(off.DefaultKeyJobsPerDay, 0u);

  // Spaces around entries and a trailing comma are accepted. The units become seconds: min is 60,
  // h is 3600, s is 1 and day is 86400.
  Read on =
      loadWith({{"GALLERY_RATE_LIMITS", " jobs=10/min:5, writes=30/h:10,auth=20/s:1 ,reads=600/day:100,"},
                {"GALLERY_TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8,fd00::/8"},
                {"GALLERY_RATE_CLIENTS", "5000"},
                {"GALLERY_DEFAULT_KEY_JOBS_PER_DAY", "200"}});
  ASSERT_EQ(on.RateLimits.size(), 4u);
  // Returns the class name, count, unit in seconds and burst of rule i, so each rule compares as
  // one tuple.
  const auto rule = [&](std::size_t i) {
    const config::RateRule& r = on.RateLimits[i];
    return std::tuple(std::string(config::rateClassName(r.rateClass)), r.count, r.unit.count(), r.burst);
  };
  EXPECT_EQ(rule(0), std::tuple(std::string("jobs"), 10u, 60, 5u));
  EXPECT_EQ(rule(1), std::tuple(std::string("writes"), 30u, 3600, 10u));
  EXPECT_EQ(rule(2), std::tuple(std::string("auth"), 20u, 1, 1u));
  EXPECT_EQ(rule(3), std::tuple(std::string("reads"), 600u, 86400, 100u));
  ASSERT_EQ(on.TrustedProxies.size(), 3u);
  EXPECT_TRUE(on.TrustedProxies[1].contains(*base::ip::parse("10.20.30.40")));
  EXPECT_TRUE(on.TrustedProxies[2].contains(*base::ip::parse("fd12::1")));
  EXPECT_EQ(on.RateClients, 5000u);
  EXPECT_EQ(on.DefaultKeyJobsPerDay, 200u);
  EXPECT_TRUE(on.warnings.empty());
}

// The registry client applies the same defaults when it is given none.
TEST(Config, RegistryDefaultsAreTheRegistryClients) {
  // Comparing with the arkive constants keeps the config defaults in step with the client's own.
  Read d = loadWith({});
  EXPECT_EQ(d.ArkiveRPCURL, arkive::kDefaultRPCURL);
  EXPECT_EQ(d.ArkiveContractAddress, arkive::kDefaultContractAddress);
}

}  // namespace
