// The configuration a sign-in builds from the environment.

#include <gtest/gtest.h>

#include <cstdlib>

#include "zolt_client/net/config.hpp"

namespace zolt_client::net {
namespace {

using Homes = std::map<std::string, std::string>;
using Witnesses = std::vector<std::pair<std::string, std::string>>;

// Each case hands config_from_env a plain map in place of the process environment, so the cases
// cannot disturb one another. Besides the api and homes, the test checks the fields derived from
// the homes and the values that stay at their defaults when no witness or quorum variable is set.
TEST(ConfigFromEnv, ApiAndHomeOverrides) {
  struct Case {
    const char* name;
    Environment env;
    std::string api;
    Homes homes;
  };
  // The byte 0xff never occurs in valid UTF-8, so this value fails the text check wherever it is
  // used. The cases try it both as the api and as a home address; the first falls back to the
  // built-in api, the second leaves the home out.
  const std::string bad_utf8 = "https://\xff.example";
  // A home name is what follows "ZOLT_HOME_", lower-cased and with underscores turned into dots:
  // My_Home_Org becomes my.home.org. A variable called exactly ZOLT_HOME has no trailing
  // underscore and names no home, while ZOLT_HOME_ names the empty one.
  const Case cases[] = {
      {"nothing set", {{"PATH", "/bin"}, {"ZOLT_HOME", "/data"}}, std::string(kBuiltinApi), {}},
      {"api taken unchanged", {{"ZOLT_API", "http://127.0.0.1:9/"}}, "http://127.0.0.1:9/", {}},
      {"api that is not UTF-8 is ignored", {{"ZOLT_API", bad_utf8}}, std::string(kBuiltinApi), {}},
      {"home names lower-cased with dots",
       {{"ZOLT_HOME_ZOLT_TEST", "http://127.0.0.1:8/zolt.test"},
        {"ZOLT_HOME_My_Home_Org", "https://h.example/x"}},
       std::string(kBuiltinApi),
       {{"zolt.test", "http://127.0.0.1:8/zolt.test"}, {"my.home.org", "https://h.example/x"}}},
      {"an empty rest names the empty home",
       {{"ZOLT_HOME_", "https://e.example"}},
       std::string(kBuiltinApi),
       {{"", "https://e.example"}}},
      {"the prefix wants the underscore and capitals",
       {{"ZOLT_HOMEX", "a"}, {"zolt_home_x", "b"}, {"ZOLT_HOME", "c"}},
       std::string(kBuiltinApi),
       {}},
      {"home values are kept as they are", {{"ZOLT_HOME_A", ""}}, std::string(kBuiltinApi), {{"a", ""}}},
      {"a home value that is not UTF-8 is ignored",
       {{"ZOLT_HOME_A", bad_utf8}},
       std::string(kBuiltinApi),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = config_from_env(c.env);
    EXPECT_EQ(got.api, c.api);
    EXPECT_EQ(got.homes, c.homes);
    // The expected maps are derived from the homes listed in the case, not from got.homes, so a
    // mistake in reading the homes cannot also shift what is expected here.
    EXPECT_EQ(got.pinned_home_keys, default_home_endpoints(c.homes));
    EXPECT_EQ(got.home_urls, default_home_urls(c.homes));
    EXPECT_EQ(got.witness_quorum, 1u);
    EXPECT_EQ(got.kt_since, kKtSince);
    EXPECT_TRUE(got.witnesses.empty());  // no built-in witnesses in this build, none for another server
  }
}

// A restart reads the same variables as the sign-in did: the witnesses and quorum come out the
// same, while the api and homes are the stored ones.
TEST(ConfigFromEnv, RestoredConfigAppliesTheWitnessSettingAsSignInDoes) {
  // The last environment holds a quorum that is no number and witness text that is not UTF-8. The
  // loop compares the two routes with each other and not with fixed values, so bad settings must
  // degrade the same way in both.
  const Environment envs[] = {
      {},
      {{"ZOLT_KT_WITNESSES", "aa:k1,bb:k2"}, {"ZOLT_KT_QUORUM", "2"}},
      {{"ZOLT_API", "http://127.0.0.1:9/"}, {"ZOLT_KT_WITNESSES", "aa:k1"}, {"ZOLT_HOME_H_TEST", "http://h"}},
      {{"ZOLT_KT_QUORUM", "x"}, {"ZOLT_KT_WITNESSES", "\xff:k"}},
  };
  for (const auto& env : envs) {
    const Config signed_in = config_from_env(env);
    // The api and homes come from the first result and the witness settings are read again from
    // env. If the two functions parsed those settings differently, a client would change its
    // witness rules merely by restarting.
    const Config restored = restored_config(signed_in.api, signed_in.homes, env);
    EXPECT_EQ(restored.api, signed_in.api);
    EXPECT_EQ(restored.homes, signed_in.homes);
    EXPECT_EQ(restored.witnesses, signed_in.witnesses);
    EXPECT_EQ(restored.witness_quorum, signed_in.witness_quorum);
    EXPECT_EQ(restored.pinned_home_keys, signed_in.pinned_home_keys);
    EXPECT_EQ(restored.home_urls, signed_in.home_urls);
    EXPECT_EQ(restored.kt_since, signed_in.kt_since);
  }
  // The stored endpoints win over the variables that named them at sign-in.
  const Config restored = restored_config("http://stored", {{"s.test", "http://s"}},
                                          {{"ZOLT_API", "http://other"}, {"ZOLT_HOME_X_TEST", "http://x"}});
  EXPECT_EQ(restored.api, "http://stored");
  // The whole map is compared, which also proves that x.test from ZOLT_HOME_X_TEST was not added
  // beside the stored home.
  EXPECT_EQ(restored.homes, (Homes{{"s.test", "http://s"}}));
}

TEST(ConfigFromEnv, WitnessSetting) {
  // The setting only carries the pairs; the witness set checks ids and keys when it is built.
  const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  struct Case {
    const char* name;
    Environment env;
    Witnesses witnesses;
    std::uint64_t quorum;
  };
  // In the entry-dropping case, "nokey,:k,id:,,aa:k1" splits at the commas into five parts: one
  // without a colon, one with an empty id, one with an empty key, one empty, and aa:k1, which
  // alone survives. A malformed quorum gives the default of 1, so "2x" does not count as 2.
  const Case cases[] = {
      {"one witness, quorum 1",
       {{"ZOLT_KT_WITNESSES", "0011223344556677:" + key}, {"ZOLT_KT_QUORUM", "1"}},
       {{"0011223344556677", key}},
       1},
      {"two in order, quorum 2",
       {{"ZOLT_KT_WITNESSES", "aa:k1,bb:k2"}, {"ZOLT_KT_QUORUM", "2"}},
       {{"aa", "k1"}, {"bb", "k2"}},
       2},
      {"entries without an id or a key are dropped",
       {{"ZOLT_KT_WITNESSES", "nokey,:k,id:,,aa:k1"}},
       {{"aa", "k1"}},
       1},
      {"a quorum that is not a plain number is ignored", {{"ZOLT_KT_QUORUM", "-1"}}, {}, 1},
      {"a quorum with trailing text is ignored", {{"ZOLT_KT_QUORUM", "2x"}}, {}, 1},
      {"the setting also replaces the built-in server's list",
       {{"ZOLT_API", std::string(kBuiltinApi)}, {"ZOLT_KT_WITNESSES", "aa:k1"}},
       {{"aa", "k1"}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = config_from_env(c.env);
    // Witnesses is a vector of pairs, so this comparison also fixes the order in which the entries
    // were written.
    EXPECT_EQ(got.witnesses, c.witnesses);
    EXPECT_EQ(got.witness_quorum, c.quorum);
  }
}

// Covers the overload without arguments, which the table tests bypass. The variable is removed
// before the expectation runs, so a failure does not leave it set for later tests in the same
// process.
TEST(ConfigFromEnv, TheProcessEnvironmentIsRead) {
  ::setenv("ZOLT_HOME_ENV_TEST_HOME", "https://env-test.example", 1);
  Config got = config_from_env();
  ::unsetenv("ZOLT_HOME_ENV_TEST_HOME");
  // ENV_TEST_HOME turns into env.test.home. The lookup happens after the variable is gone, so the
  // address has to come from the Config itself.
  EXPECT_EQ(home_url(got, "env.test.home"), "https://env-test.example");
}

}  // namespace
}  // namespace zolt_client::net
