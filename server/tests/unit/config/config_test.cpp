#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

namespace {

const char* const kVariables[] = {"GALLERY_SERVER_ADDR",
                                  "KELVO_API_URL",
                                  "KELVO_CLIENT_AGENT",
                                  "KELVO_API_KEY",
                                  "MODEL_PRESETS_PATH",
                                  "GALLERY_ALLOWED_ORIGINS",
                                  "GALLERY_STORE_PATH",
                                  "ARKIVE_ENABLED",
                                  "ARKIVE_RPC_URL",
                                  "ARKIVE_CONTRACT",
                                  "AWS_ACCESS_KEY_ID",
                                  "SHARED_AWS_ACCESS_ID",
                                  "R2_TRANSIENT_ACCOUNT",
                                  "R2_TRANSIENT_BUCKET",
                                  "R2_PERMANENT_BUCKET",
                                  "AWS_SECRET_ACCESS_KEY",
                                  "SHARED_AWS_ACCESS_KEY",
                                  "GALLERY_HEADER_TIMEOUT_SECONDS",
                                  "GALLERY_BODY_TIMEOUT_SECONDS",
                                  "GALLERY_IDLE_TIMEOUT_SECONDS",
                                  "GALLERY_METRICS",
                                  "GALLERY_ACCESS_LOG"};

// Runs Load() with exactly the given variables set.
config::Config loadWith(std::initializer_list<std::pair<const char*, const char*>> vars) {
  for (const char* v : kVariables) unsetenv(v);
  for (const auto& [k, v] : vars) setenv(k, v, 1);
  config::Config c = config::Load();
  for (const char* v : kVariables) unsetenv(v);
  return c;
}

TEST(Config, DefaultsWithNothingSet) {
  config::Config c = loadWith({});
  EXPECT_EQ(c.Address, ":4000");
  EXPECT_EQ(c.APIBaseURL, "https://kelvo.example/api/v2");
  EXPECT_EQ(c.ClientAgent, "KELVO-Art-Gallery:v2");
  EXPECT_EQ(c.DefaultAPIKey, "");
  EXPECT_EQ(c.ModelPresetPath, "./server/config/model_presets.json");
  EXPECT_FALSE(c.AllowedOrigins.has_value());
  EXPECT_EQ(c.GalleryStorePath, "./data/gallery.json");
  EXPECT_TRUE(c.ArkiveEnabled);
  EXPECT_FALSE(c.ArkiveRPCURL.empty());
  EXPECT_EQ(c.ArkiveContractAddress.size(), 42u);
  EXPECT_FALSE(c.R2Enabled);
  EXPECT_EQ(c.R2TransientBucket, "tessel-transient");
  EXPECT_EQ(c.R2PermanentBucket, "tessel-permanent");
}

TEST(Config, TrimmedValuesFallBackWhenBlank) {
  EXPECT_EQ(loadWith({{"GALLERY_SERVER_ADDR", " \t "}}).Address, ":4000");
  EXPECT_EQ(loadWith({{"GALLERY_SERVER_ADDR", "  :8080 \n"}}).Address, ":8080");
  // U+00A0 and U+2003 are white space too.
  EXPECT_EQ(loadWith({{"GALLERY_STORE_PATH", "\xC2\xA0/tmp/g.json\xE2\x80\x83"}}).GalleryStorePath,
            "/tmp/g.json");
}

TEST(Config, ArkiveFlagIsExactlyTrue) {
  struct Case {
    const char* value;  // nullptr: unset
    bool enabled;
  } cases[] = {{nullptr, true}, {"", true},   {" true ", true}, {"true", true},  {"True", false},
               {"TRUE", false}, {"1", false}, {"yes", false},   {"false", false}};
  for (const Case& tc : cases) {
    config::Config c = tc.value ? loadWith({{"ARKIVE_ENABLED", tc.value}}) : loadWith({});
    EXPECT_EQ(c.ArkiveEnabled, tc.enabled) << (tc.value ? tc.value : "(unset)");
  }
}

TEST(Config, ArkiveFlagOtherThanTrueOrFalseIsReported) {
  EXPECT_TRUE(loadWith({{"ARKIVE_ENABLED", "false"}}).Problems.empty());
  EXPECT_TRUE(loadWith({{"ARKIVE_ENABLED", " "}}).Problems.empty());
  EXPECT_EQ(
      loadWith({{"ARKIVE_ENABLED", " True "}}).Problems,
      (std::vector<std::string>{"ARKIVE_ENABLED=\"True\" is neither true nor false; the registry is off"}));
}

TEST(Config, OperationSettings) {
  config::Config d = loadWith({});
  EXPECT_EQ(std::tuple(d.HeaderTimeoutSeconds, d.BodyTimeoutSeconds, d.IdleTimeoutSeconds, d.MetricsEnabled,
                       d.AccessLog),
            std::tuple(60, 60, 120, true, false));
  EXPECT_TRUE(d.Problems.empty());

  config::Config set = loadWith({{"GALLERY_HEADER_TIMEOUT_SECONDS", " 5 "},
                                 {"GALLERY_BODY_TIMEOUT_SECONDS", "0"},
                                 {"GALLERY_IDLE_TIMEOUT_SECONDS", "86400"},
                                 {"GALLERY_METRICS", "false"},
                                 {"GALLERY_ACCESS_LOG", "true"}});
  EXPECT_EQ(std::tuple(set.HeaderTimeoutSeconds, set.BodyTimeoutSeconds, set.IdleTimeoutSeconds,
                       set.MetricsEnabled, set.AccessLog),
            std::tuple(5, 0, 86400, false, true));
  EXPECT_TRUE(set.Problems.empty());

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
  for (const Case& tc : cases) {
    config::Config c = loadWith({{tc.variable, tc.value}});
    EXPECT_EQ(c.Problems, std::vector<std::string>{tc.problem}) << tc.variable;
    EXPECT_EQ(std::tuple(c.HeaderTimeoutSeconds, c.BodyTimeoutSeconds, c.IdleTimeoutSeconds, c.MetricsEnabled,
                         c.AccessLog),
              std::tuple(60, 60, 120, true, false))
        << tc.variable;
  }
}

TEST(Config, AllowedOrigins) {
  auto two =
      loadWith({{"GALLERY_ALLOWED_ORIGINS", " https://a.example , https://B.example/ "}}).AllowedOrigins;
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, (std::vector<std::string>{"https://a.example", "https://B.example/"}));

  auto empty = loadWith({{"GALLERY_ALLOWED_ORIGINS", " , ,, "}}).AllowedOrigins;
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  EXPECT_FALSE(loadWith({{"GALLERY_ALLOWED_ORIGINS", ""}}).AllowedOrigins.has_value());
}

TEST(Config, CredentialsAreTakenRaw) {
  config::Config c = loadWith({{"AWS_ACCESS_KEY_ID", " "}, {"KELVO_API_KEY", "key "}});
  EXPECT_TRUE(c.R2Enabled);
  EXPECT_EQ(c.R2AccessKeyID, " ");
  EXPECT_EQ(c.DefaultAPIKey, "key ");

  EXPECT_TRUE(loadWith({{"SHARED_AWS_ACCESS_ID", "id"}}).R2Enabled);
  EXPECT_FALSE(loadWith({{"AWS_SECRET_ACCESS_KEY", "s"}, {"SHARED_AWS_ACCESS_KEY", "s"}}).R2Enabled);
}

}  // namespace
