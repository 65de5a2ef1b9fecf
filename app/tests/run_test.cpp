// Start-up's reading of the command line and the environment, and the forwarding of GLib's log
// records.

#include "korvel_signing_agent_lib/startup/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/fake_app.hpp"

namespace {

using korvel_signing_agent_lib::DevSettings;
using korvel_signing_agent_lib::read_arguments;
using korvel_signing_agent_lib::read_dev_settings;
using Env = std::map<std::string, std::string>;

// Puts a program path in front of the arguments, as in a real start, and answers variable lookups
// from the map, so that no case depends on the environment of the machine.
DevSettings read(std::vector<std::string> args, const Env& env) {
  args.insert(args.begin(), "/usr/bin/korvel-signing-agent");
  return read_dev_settings(args, [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    // A missing name gives nullopt and an empty value gives an empty string; the cases with an
    // empty variable rely on the difference.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ReadDevSettings, CommandLineAndEnvironment) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    DevSettings expected;
  };
  // Each expected pair is the dev flag, then the request link. The two are searched for
  // independently: in the row "--request-url --dev" the second argument is taken as the link and
  // switches dev on as well.
  const Case cases[] = {
      {"nothing", {}, {}, {false, std::nullopt}},
      {"--dev first", {"--dev"}, {}, {true, std::nullopt}},
      {"--dev last", {"a", "b", "--dev"}, {}, {true, std::nullopt}},
      {"--dev wins over the variable",
       {"--dev"},
       {{"KORVEL_AGENT_DEV", "0"}},
       {true, std::nullopt}},
      {"variable 1", {}, {{"KORVEL_AGENT_DEV", "1"}}, {true, std::nullopt}},
      {"variable true", {}, {{"KORVEL_AGENT_DEV", "true"}}, {false, std::nullopt}},
      {"variable 01", {}, {{"KORVEL_AGENT_DEV", "01"}}, {false, std::nullopt}},
      {"variable 1 and a blank", {}, {{"KORVEL_AGENT_DEV", "1 "}}, {false, std::nullopt}},
      {"variable empty", {}, {{"KORVEL_AGENT_DEV", ""}}, {false, std::nullopt}},
      {"--DEV is not --dev", {"--DEV"}, {}, {false, std::nullopt}},
      {"--dev=1 is not --dev", {"--dev=1"}, {}, {false, std::nullopt}},
      {"request url without --dev",
       {"--request-url", "korvel-sign:x"},
       {},
       {false, "korvel-sign:x"}},
      {"request url wins over the variable",
       {"--request-url", "korvel-sign:a"},
       {{"KORVEL_DEV_REQUEST", "korvel-sign:b"}},
       {false, "korvel-sign:a"}},
      {"--request-url last falls back to the variable",
       {"--request-url"},
       {{"KORVEL_DEV_REQUEST", "korvel-sign:b"}},
       {false, "korvel-sign:b"}},
      {"--request-url last without the variable", {"--request-url"}, {}, {false, std::nullopt}},
      {"the first --request-url decides",
       {"--request-url", "one", "--request-url", "two"},
       {},
       {false, "one"}},
      {"--request-url --dev", {"--request-url", "--dev"}, {}, {true, "--dev"}},
      {"an empty link is taken", {"--request-url", ""}, {}, {false, ""}},
      {"an empty variable is taken", {}, {{"KORVEL_DEV_REQUEST", ""}}, {false, ""}},
      {"a variable that is not UTF-8 is ignored",
       {},
       {{"KORVEL_DEV_REQUEST", "korvel-sign:\xff"}},
       {false, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.args, c.env), c.expected);
  }
}

TEST(ReadDevSettings, ThePositionOfTheProgramPathIsSearchedToo) {
  const auto none = [](const char*) { return std::nullopt; };
  // No program path comes first here, so the option sits at index 0 and is found only if the
  // search does not skip that position.
  const std::vector<std::string> dev = {"--dev"};
  EXPECT_TRUE(read_dev_settings(dev, none).dev);
  const std::vector<std::string> request = {"--request-url", "korvel-sign:x"};
  EXPECT_EQ(read_dev_settings(request, none).request_url, "korvel-sign:x");
  // An empty list must not be indexed; it gives the defaults.
  EXPECT_EQ(read_dev_settings({}, none), DevSettings{});
}

TEST(ReadArguments, BytesThatAreNotUtf8AreReplacedSoTheyMatchNoOption) {
  // Bytes ff and fe cannot occur in UTF-8. This array also lacks the closing null pointer that
  // main receives, so only the count can bound the reading.
  const char* argv[] = {"agent", "--dev\xff", "--request-url", "korvel-sign:\xfe"};
  auto args = read_arguments(4, argv);
  // The bad byte is replaced by U+FFFD, three bytes long, and not dropped: dropping it would leave
  // exactly "--dev" and switch dev on.
  EXPECT_EQ(args[1], "--dev\xEF\xBF\xBD");
  auto settings = read_dev_settings(args, [](const char*) { return std::nullopt; });
  EXPECT_FALSE(settings.dev);
  // A link from the command line is kept with the replacement in it, while a variable that is not
  // UTF-8 is ignored altogether.
  EXPECT_EQ(settings.request_url, "korvel-sign:\xEF\xBF\xBD");
}

TEST(ForwardShellLog, RecordsBecomeEventsOfTheirDomain) {
  // The capture has to exist before the records are forwarded, or their events would not reach it.
  korvel_test::CapturedEvents events;
  using korvel_shell::LogLevel;
  korvel_signing_agent_lib::forward_shell_log({LogLevel::Critical, "Gtk", "bad widget"});
  korvel_signing_agent_lib::forward_shell_log({LogLevel::Warning, "GLib-GIO", "warned"});
  korvel_signing_agent_lib::forward_shell_log({LogLevel::Message, "", "plain"});
  korvel_signing_agent_lib::forward_shell_log({LogLevel::Debug, "WebKit", "detail \xff"});
  const auto recorded = events->events();
  // An assertion that stops the test, since the lines below index the four events.
  ASSERT_EQ(recorded.size(), 4u);
  using korvel_sign_core::log::Level;
  EXPECT_EQ(recorded[0].level, Level::Error);
  EXPECT_EQ(recorded[0].target, "Gtk");
  EXPECT_EQ(recorded[0].message, "bad widget");
  EXPECT_EQ(recorded[1].level, Level::Warn);
  // Message has no level of the same name among the events and becomes Info.
  EXPECT_EQ(recorded[2].level, Level::Info);
  // A record without a domain keeps an empty target; no default name is put in its place.
  EXPECT_EQ(recorded[2].target, "");
  EXPECT_EQ(recorded[3].level, Level::Debug);
  // Text from the libraries may hold any bytes, so the invalid one is replaced before it reaches
  // the event.
  EXPECT_EQ(recorded[3].message, "detail \xEF\xBF\xBD");
  EXPECT_TRUE(recorded[0].fields.empty());
}

}  // namespace
