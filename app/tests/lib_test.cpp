// The intake of launch links: the set-up step, the launch-link event's listener, the prefix
// check, the pending link, the event to the front end and the window focus.

#include "korvel_signing_agent_lib/startup/lib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace {

using korvel_signing_agent_lib::focus_main_window;
using korvel_signing_agent_lib::handle_launch_url;
using korvel_signing_agent_lib::on_deep_link_urls;
using korvel_signing_agent_lib::on_second_instance;
using korvel_signing_agent_lib::setup_app;
using korvel_test::CapturedEvents;
using korvel_test::FakeApp;
using korvel_test::make_state;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The whole call record that one accepted link leaves in FakeApp: the event goes out first, then
// the window is shown, unminimized and focused. Tests compare the full vector, so an extra,
// missing or reordered call fails them.
const std::vector<std::string> kFocused = {"emit", "show main", "unminimize main", "focus main"};

// Returns a copy, made while the temporary from lock() still exists, so a test holds no lock when
// it next calls into the intake.
std::optional<std::string> pending(FakeApp& app) {
  return *app.state()->pending_url.lock();
}

TEST(HandleLaunchUrl, AcceptedLinkIsPendingEmittedAndFocuses) {
  FakeApp app(make_state());
  CapturedEvents events;
  handle_launch_url(app, "korvel-sign://open?request=https%3A%2F%2Fa.example%2Fr%2F1");
  EXPECT_EQ(pending(app), "korvel-sign://open?request=https%3A%2F%2Fa.example%2Fr%2F1");
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].first, "korvel://open-url");
  // The payload is JSON text, so the quotation marks around the link are part of the expected
  // string.
  EXPECT_EQ(app.emitted[0].second,
            "\"korvel-sign://open?request=https%3A%2F%2Fa.example%2Fr%2F1\"");
  EXPECT_EQ(app.calls, kFocused);
  // The link itself is never logged.
  ASSERT_EQ(events->events().size(), 1u);
  EXPECT_EQ(events->events()[0].message, "URL de lançamento recebido");
  EXPECT_TRUE(events->events()[0].fields.empty());
  EXPECT_EQ(events->events()[0].target, "korvel_signing_agent_lib");
}

TEST(HandleLaunchUrl, PrefixIsComparedByteForByte) {
  struct Case {
    std::string link;
    bool accepted;
  };
  // The colon belongs to the prefix: "korvel-sign:" with nothing after it passes, while
  // "korvel-sig:x" is one letter short. Upper case and a leading space are refused because
  // handle_launch_url compares the text as given; lowering the scheme is left to the URL parsing
  // that on_deep_link_urls goes through first.
  const Case cases[] = {
      {"korvel-sign:", true},
      {"korvel-sign:anything at all", true},
      {"korvel-sign://open?request=x", true},
      {"korvel-sig", false},
      {"korvel-sig:x", false},
      {"KORVEL-SIGN://open", false},
      {"https://korvel.com.br/", false},
      {"", false},
      {" korvel-sign:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // Starting with "old" pending tells a refusal that leaves the slot alone from one that clears
    // it, and shows that an accepted link replaces what was there.
    FakeApp app(make_state(std::string("old")));
    CapturedEvents events;
    handle_launch_url(app, c.link);
    if (c.accepted) {
      EXPECT_EQ(pending(app), c.link);
      EXPECT_EQ(app.calls, kFocused);
    } else {
      EXPECT_EQ(pending(app), "old");
      EXPECT_THAT(app.calls, IsEmpty());
      EXPECT_THAT(events->messages(), ElementsAre("URL ignorado (esquema inesperado)"));
      EXPECT_EQ(events->events()[0].level, korvel_sign_core::log::Level::Warn);
    }
  }
}

// The link is stored whether or not the front end can be told, so a failed emission costs a log
// event and nothing else. The expected calls still include "emit" because the fake records the
// attempt even when it reports an error.
TEST(HandleLaunchUrl, FailedEmissionKeepsTheLinkAndStillFocuses) {
  FakeApp app(make_state());
  app.emit_error = "no web view";
  CapturedEvents events;
  handle_launch_url(app, "korvel-sign:x");
  EXPECT_EQ(pending(app), "korvel-sign:x");
  EXPECT_EQ(app.calls, kFocused);
  EXPECT_THAT(events->messages(), ElementsAre("URL de lançamento recebido", "emit: no web view"));
}

// A lone 0xff byte is not valid UTF-8 and JSON text cannot carry it. The pending link keeps the
// raw byte, while the emitted copy has U+FFFD, the bytes EF BF BD, in its place, so the two can
// differ for such input.
TEST(HandleLaunchUrl, LinkWithInvalidUtf8IsStoredAsGivenAndEmittedReplaced) {
  FakeApp app(make_state());
  handle_launch_url(app, "korvel-sign:\xff");
  EXPECT_EQ(pending(app), "korvel-sign:\xff");
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].second, "\"korvel-sign:\xEF\xBF\xBD\"");
}

TEST(FocusMainWindow, ShowsUnminimizesFocusesInOrderAndNothingWithoutTheWindow) {
  FakeApp app(make_state());
  focus_main_window(app);
  EXPECT_THAT(app.calls, ElementsAre("show main", "unminimize main", "focus main"));
  FakeApp windowless(make_state());
  windowless.window = false;
  focus_main_window(windowless);
  EXPECT_THAT(windowless.calls, IsEmpty());
}

TEST(OnSecondInstance, FocusesWithoutTakingALink) {
  FakeApp app(make_state());
  // The argument list does hold a link that would pass the prefix check. It must be ignored here:
  // no "emit" is recorded and the pending slot stays empty.
  on_second_instance(app, {"/usr/bin/korvel-signing-agent", "korvel-sign:x"}, "/tmp");
  EXPECT_THAT(app.calls, ElementsAre("show main", "unminimize main", "focus main"));
  EXPECT_THAT(app.emitted, IsEmpty());
  EXPECT_EQ(pending(app), std::nullopt);
}

// The same upper-case scheme is refused when given straight to handle_launch_url. Here each entry
// is parsed as a URL first, which lowers the scheme but leaves the case of the query, so
// "request=X" keeps its capital.
TEST(OnDeepLinkUrls, UpperCaseSchemeIsLoweredByTheUrlParser) {
  FakeApp app(make_state());
  on_deep_link_urls(app, R"(["KORVEL-SIGN://open?request=X"])");
  EXPECT_EQ(pending(app), "korvel-sign://open?request=X");
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].second, "\"korvel-sign://open?request=X\"");
}

// The pending slot holds one link, so the second overwrites the first, yet both are emitted. The
// spaces around the array are legal JSON and must not cause a refusal.
TEST(OnDeepLinkUrls, TwoLinksAreHandledInOrderAndTheLastStaysPending) {
  FakeApp app(make_state());
  on_deep_link_urls(app, R"( ["korvel-sign:first", "korvel-sign:second"] )");
  ASSERT_EQ(app.emitted.size(), 2u);
  EXPECT_EQ(app.emitted[0].second, "\"korvel-sign:first\"");
  EXPECT_EQ(app.emitted[1].second, "\"korvel-sign:second\"");
  EXPECT_EQ(pending(app), "korvel-sign:second");
}

// Both entries are valid URLs, so the list is accepted and the prefix check then judges each link
// separately. An entry that does not parse as a URL drops the whole list instead.
TEST(OnDeepLinkUrls, ALinkOfAnotherSchemeInTheListIsRefusedAlone) {
  FakeApp app(make_state());
  CapturedEvents events;
  on_deep_link_urls(app, R"(["https://example.com/", "korvel-sign:ok"])");
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(pending(app), "korvel-sign:ok");
  EXPECT_EQ(events->messages()[0], "URL ignorado (esquema inesperado)");
}

TEST(OnDeepLinkUrls, PayloadThatIsNotAListOfUrlsIsDroppedWhole) {
  // Several payloads put a good link before the bad part. An empty pending slot afterwards shows
  // that the entire payload is checked before the first link is handled.
  const char* payloads[] = {
      R"(["korvel-sign:a", 5])",
      R"(["korvel-sign:a", "not a url"])",
      R"(["korvel-sign:a", null])",
      R"(["korvel-sign:a"] x)",
      R"(["korvel-sign:a"],)",
      R"("korvel-sign:a")",
      R"({"url": "korvel-sign:a"})",
      "not json",
      "",
  };
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    FakeApp app(make_state());
    CapturedEvents events;
    on_deep_link_urls(app, payload);
    EXPECT_THAT(app.calls, IsEmpty());
    EXPECT_EQ(pending(app), std::nullopt);
    // A malformed payload is dropped silently, unlike a link with an unexpected scheme, which logs
    // a warning.
    EXPECT_THAT(events->events(), IsEmpty());
  }
}

TEST(OnDeepLinkUrls, EmptyListDoesNothing) {
  FakeApp app(make_state());
  on_deep_link_urls(app, "[]");
  EXPECT_THAT(app.calls, IsEmpty());
}

TEST(SetupApp, RegistersTheListenerHandlesStartLinksAndLogsTheStart) {
  korvel_test::TempDir logs;
  korvel_test::ScopedEnv dir("KORVEL_AGENT_LOG_DIR", logs.path().string());
  FakeApp app(make_state());
  app.current = {"korvel-sign:one", "korvel-sign:two"};
  CapturedEvents events;
  setup_app(app, true);

  ASSERT_EQ(app.listeners.size(), 1u);
  EXPECT_EQ(app.listeners[0].first, "deep-link://new-url");
  ASSERT_EQ(app.emitted.size(), 2u);
  EXPECT_EQ(pending(app), "korvel-sign:two");

  const auto recorded = events->events();
  ASSERT_FALSE(recorded.empty());
  // The start event comes last because the start links are handled, and logged, before it.
  const auto& started = recorded.back();
  EXPECT_EQ(started.message, "Korvel Signing Agent iniciado");
  EXPECT_EQ(started.level, korvel_sign_core::log::Level::Info);
  EXPECT_EQ(started.fields.at("version"), KORVEL_VERSION);
  EXPECT_EQ(started.fields.at("dev"), "true");
  EXPECT_EQ(started.fields.at("log"), (logs.path() / "agent.log").string());

  // Later deliveries reach the intake through the listener.
  app.deliver("deep-link://new-url", R"(["korvel-sign:three"])");
  EXPECT_EQ(pending(app), "korvel-sign:three");
}

TEST(SetupApp, WithoutLinksOnlyTheStartIsLoggedAndTheDevLinkStaysPending) {
  korvel_test::TempDir home;
  korvel_test::ScopedEnv h("HOME", home.path().string());
  korvel_test::ScopedEnv dir("KORVEL_AGENT_LOG_DIR", std::nullopt);
  // The state already holds a link before set-up runs. With no start links, set-up must neither
  // clear it nor emit it nor raise the window.
  FakeApp app(make_state(std::string("korvel-sign:dev")));
  CapturedEvents events;
  setup_app(app, false);
  const auto recorded = events->events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].fields.at("dev"), "false");
  // The default folder, whether or not it exists yet.
  EXPECT_EQ(recorded[0].fields.at("log"), (home.path() / "Library" / "Application Support" /
                                           "Korvel Signing Agent" / "logs" / "agent.log")
                                              .string());
  EXPECT_THAT(app.calls, IsEmpty());
  EXPECT_EQ(pending(app), "korvel-sign:dev");
}

// A link at the first start and the same link delivered later are read the same way: as URLs,
// the scheme in any case, and a link that is not a URL taken at neither.
TEST(LaunchLinks, StartLinksAndLaterLinksAreReadAlike) {
  struct Case {
    std::string link;
    std::optional<std::string> taken;
  };
  // The refusals have two causes: a space or "[x]" in the host makes the text an invalid URL,
  // while the https link parses and then fails the prefix check.
  const Case cases[] = {
      {"korvel-sign://open?request=X", "korvel-sign://open?request=X"},
      {"KORVEL-SIGN://open?request=X", "korvel-sign://open?request=X"},
      {"Korvel-Sign:x", "korvel-sign:x"},
      {"korvel-sign://a b/", std::nullopt},
      {"korvel-sign://[x]/", std::nullopt},
      {"https://example.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    FakeApp at_start(make_state());
    at_start.current = {c.link};
    setup_app(at_start, false);
    FakeApp later(make_state());
    // Building the payload with the JSON library escapes the link properly and gives it the array
    // form that the listener expects.
    on_deep_link_urls(later, nlohmann::json::array({c.link}).dump());
    EXPECT_EQ(pending(at_start), c.taken);
    EXPECT_EQ(pending(later), c.taken);
    EXPECT_EQ(at_start.emitted, later.emitted);
    EXPECT_EQ(at_start.calls, later.calls);
  }
}

// One invalid start link discards the valid one before it too, the same all-or-nothing rule as for
// delivered lists, but here a warning is logged.
TEST(SetupApp, AStartLinkThatIsNotAUrlDropsTheStartLinksWithAWarning) {
  FakeApp app(make_state());
  app.current = {"korvel-sign:ok", "korvel-sign://a b/"};
  CapturedEvents events;
  setup_app(app, false);
  EXPECT_THAT(app.calls, IsEmpty());
  EXPECT_EQ(pending(app), std::nullopt);
  const auto recorded = events->events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].message, "get_current: a launch link is not a valid URL");
  EXPECT_EQ(recorded[0].level, korvel_sign_core::log::Level::Warn);
  EXPECT_EQ(recorded[1].message, "Korvel Signing Agent iniciado");
}

// A failed query for the start links counts as having none: the error is logged as a warning, and
// the start event still follows it as the second entry.
TEST(SetupApp, FailedQueryIsWarnedAndStartGoesOn) {
  korvel_test::ScopedEnv dir("KORVEL_AGENT_LOG_DIR", "/nonexistent/korvel/logs");
  FakeApp app(make_state());
  app.current_error = "no service";
  CapturedEvents events;
  setup_app(app, false);
  EXPECT_THAT(events->messages(),
              ElementsAre("get_current: no service", "Korvel Signing Agent iniciado"));
  // A folder that cannot be created is still named.
  EXPECT_EQ(events->events()[1].fields.at("log"), "/nonexistent/korvel/logs/agent.log");
}

}  // namespace
