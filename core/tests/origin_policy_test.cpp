/*
 * Checks how an origin policy judges the origin of a signing launch, and how the agent
 * configuration builds such a policy. The first test evaluates a table of origins against two
 * hand-made policies that differ in the insecure-localhost switch. The fixture tests point the
 * environment at a temporary home, write a trusted file there, and then ask a configuration for
 * its policy. Each policy is built after the trusted file is in place, because its contents feed
 * the allowed list.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "korvel_sign_core/config/config.hpp"
#include "korvel_sign_core/launch/protocol.hpp"
#include "support/scoped_env.hpp"

namespace korvel_sign_core::protocol {
namespace {

namespace fs = std::filesystem;
using config::AgentConfig;
using korvel_sign_core::testing::ScopedEnv;
using korvel_sign_core::testing::TempDir;

// The text must be a valid URL. The check is an EXPECT because gtest's ASSERT macros need a
// function that returns void.
url::Url parse(std::string_view text) {
  auto u = url::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return std::move(u).value();
}

// Known (false), unknown (true) or refused with this text.
struct Outcome {
  // Empty means that evaluation must fail, and then refusal holds the expected error detail.
  std::optional<bool> unknown;
  std::string refusal = {};
};

// An ASSERT failing here returns from this helper alone, so a loop in the caller goes on to its
// next origin. The trace names the origin in the failure output.
void expect_outcome(const OriginPolicy& policy, std::string_view origin, const Outcome& want) {
  SCOPED_TRACE(origin);
  auto result = policy.evaluate(parse(origin));
  // Tests whether a value is present, not the value itself, so an expected {false} also takes this
  // branch.
  if (want.unknown) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, *want.unknown);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::OriginNotAllowed);
    EXPECT_EQ(result.error().detail(), want.refusal);
  }
}

TEST(OriginPolicyTest, Evaluate) {
  const OriginPolicy strict{{"https://known.example", "http://localhost:3000"}, false};
  // Shares the strict list, so a differing result can come only from the switch.
  const OriginPolicy relaxed{strict.allowed, true};
  struct Case {
    std::string origin;
    Outcome strict;
    Outcome relaxed;
  };
  const std::vector<Case> cases = {
      {"https://known.example/", {false}, {false}},
      {"https://KNOWN.example:443/", {false}, {false}},
      {"https://other.example/", {true}, {true}},
      {"https://known.example:8443/", {true}, {true}},
      {"http://localhost:3000/", {std::nullopt, "http://localhost:3000 não usa HTTPS"}, {false}},
      {"http://LOCALHOST:4000/", {std::nullopt, "http://localhost:4000 não usa HTTPS"}, {true}},
      {"http://127.0.0.1/", {std::nullopt, "http://127.0.0.1 não usa HTTPS"}, {true}},
      {"http://[::1]:3000/",
       {std::nullopt, "http://[::1]:3000 não usa HTTPS"},
       {std::nullopt, "http://[::1]:3000 não usa HTTPS"}},
      {"http://known.example/",
       {std::nullopt, "http://known.example não usa HTTPS"},
       {std::nullopt, "http://known.example não usa HTTPS"}},
      {"ftp://known.example/",
       {std::nullopt, "esquema ftp não é permitido"},
       {std::nullopt, "esquema ftp não é permitido"}},
      {"wss://localhost/",
       {std::nullopt, "esquema wss não é permitido"},
       {std::nullopt, "esquema wss não é permitido"}},
  };
  for (const auto& c : cases) {
    expect_outcome(strict, c.origin, c.strict);
    expect_outcome(relaxed, c.origin, c.relaxed);
  }

  // A URL that is not a bare origin is refused as such.
  auto result = strict.evaluate(parse("https://known.example/path"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Error::Kind::InvalidLaunchUrl);
  EXPECT_EQ(result.error().message(),
            "URL de lançamento inválido: origem deve ser só esquema://host[:porta]");
}

// The policy built from the configuration, with a home folder and trusted file of our own.
class BuiltPolicyTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers below read its path, and members are built in
  // declaration order.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"KORVEL_AGENT_CONFIG", std::nullopt};
  ScopedEnv trusted_env_{"KORVEL_AGENT_TRUSTED", (home_.path() / "trusted.toml").string()};

  void write_trusted(std::string_view text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // policy is built. Earlier contents are replaced.
    std::ofstream(home_.path() / "trusted.toml", std::ios::binary) << text;
  }
  // Reads the built-in origin from a default configuration, so the tests need not repeat its text.
  // It relies on that origin coming first, ahead of trusted entries.
  static std::string default_origin() { return AgentConfig{}.origin_policy(false).allowed.at(0); }
};

TEST_F(BuiltPolicyTest, DefaultOriginAlone) {
  write_trusted("");
  const OriginPolicy policy = AgentConfig{}.origin_policy(false);
  ASSERT_EQ(policy.allowed.size(), 1u);
  EXPECT_FALSE(policy.allow_insecure_localhost);
  const std::string origin = policy.allowed[0];
  // Normalising must leave the text unchanged, since otherwise the entry could not equal a
  // normalised launch origin.
  EXPECT_EQ(normalize_origin(origin).value(), origin) << "built in normalised form";
  EXPECT_TRUE(origin.starts_with("https://"));
  expect_outcome(policy, origin, {false});
  expect_outcome(policy, "https://elsewhere.example", {true});
}

TEST_F(BuiltPolicyTest, ConfiguredThenTrustedNormalisedAndOnce) {
  write_trusted(
      "origins = [\"https://trusted.example\", \"https://Portal.Example:443\", "
      "\"http://localhost:3000\", \"https://trusted.example/\", \"bad origin\"]\n");
  AgentConfig config;
  config.allowed_origins = {"https://Portal.Example:443/",
                            "https://portal.example",
                            "https://with.path/x",
                            "not an origin",
                            default_origin(),
                            "HTTPS://Second.Example/"};
  const OriginPolicy policy = config.origin_policy(false);
  // The order is built-in, configured, then trusted. From the trusted file, the portal entry and
  // the second trusted.example are duplicates and "bad origin" is dropped, which leaves two
  // additions.
  EXPECT_EQ(policy.allowed,
            (std::vector<std::string>{default_origin(), "https://portal.example",
                                      "https://second.example", "https://trusted.example",
                                      "http://localhost:3000"}));

  // A launch origin written differently matches the configured one.
  auto launch =
      parse_launch_url("korvel-sign://sign?origin=https%3A%2F%2FPORTAL.example%3A443&request=abc");
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ(policy.evaluate(launch->origin).value(), false);

  // A hand-written plain-HTTP entry is listed, yet its launches need the switch.
  expect_outcome(policy, "http://localhost:3000",
                 {std::nullopt, "http://localhost:3000 não usa HTTPS"});
  expect_outcome(config.origin_policy(true), "http://localhost:3000", {false});
}

TEST_F(BuiltPolicyTest, InsecureLocalhostFromConfigurationOrDevelopment) {
  AgentConfig config;
  EXPECT_FALSE(config.origin_policy(false).allow_insecure_localhost);
  EXPECT_TRUE(config.origin_policy(true).allow_insecure_localhost);
  config.allow_insecure_localhost = true;
  EXPECT_TRUE(config.origin_policy(false).allow_insecure_localhost);
  // The switch only makes the origin acceptable. It is not in the list, so it still counts as
  // unknown.
  expect_outcome(config.origin_policy(false), "http://localhost:3000", {true});
}

TEST_F(BuiltPolicyTest, TrustingCountsForTheNextPolicy) {
  AgentConfig config;
  expect_outcome(config.origin_policy(false), "https://new.example", {true});
  ASSERT_TRUE(config::trust_origin("https://New.Example:443/"));
  // Calling origin_policy again picks up the origin just trusted, in its normalised form.
  expect_outcome(config.origin_policy(false), "https://new.example", {false});

  // An invalid trusted file counts as empty.
  write_trusted("origins = 1\n");
  EXPECT_EQ(config.origin_policy(false).allowed, std::vector<std::string>{default_origin()});
}

}  // namespace
}  // namespace korvel_sign_core::protocol
