#include "korvel_shell/invocation.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Answers {
  std::vector<std::pair<bool, std::string>> list;
  korvel_shell::Invocation::ReplyFn fn() {
    return [this](bool ok, std::string json) { list.emplace_back(ok, std::move(json)); };
  }
};

TEST(Invocation, AnswersExactlyOnce) {
  Answers a;
  {
    korvel_shell::Invocation inv("agent_info", nlohmann::json::object(), "main", a.fn());
    EXPECT_FALSE(inv.answered());
    inv.resolve({{"version", "0.1.3"}});
    EXPECT_TRUE(inv.answered());
    inv.reject_text("too late");
  }
  ASSERT_EQ(a.list.size(), 1u);
  EXPECT_EQ(a.list[0], std::make_pair(true, std::string(R"({"version":"0.1.3"})")));
}

TEST(Invocation, ErrorsAsObjectsOrPlainText) {
  Answers a;
  korvel_shell::Invocation("sign", {}, "main", a.fn())
      .reject(nlohmann::json{
          {"code", "pin_incorrect"}, {"message", "PIN incorreto"}, {"reason", nullptr}});
  korvel_shell::Invocation("sign", {}, "main", a.fn())
      .reject_text("invalid args `pin` for command `sign`: command sign missing required key pin");
  ASSERT_EQ(a.list.size(), 2u);
  EXPECT_EQ(a.list[0].second,
            R"({"code":"pin_incorrect","message":"PIN incorreto","reason":null})");
  EXPECT_EQ(a.list[1].second,
            R"("invalid args `pin` for command `sign`: command sign missing required key pin")");
  EXPECT_FALSE(a.list[0].first);
  EXPECT_FALSE(a.list[1].first);
}

TEST(Invocation, ReleasedUnansweredAnswersAnError) {
  Answers a;
  {
    korvel_shell::Invocation inv("diagnostics", {}, "main", a.fn());
    korvel_shell::Invocation moved = std::move(inv);  // the moved-from one owes nothing
  }
  ASSERT_EQ(a.list.size(), 1u);
  EXPECT_EQ(a.list[0],
            std::make_pair(false, std::string(R"("command diagnostics ended without an answer")")));
}

TEST(Invocation, ArgumentsAreAlwaysAnObjectAndTextIsKeptValid) {
  Answers a;
  korvel_shell::Invocation inv("x", nlohmann::json::array(), "main", a.fn());
  EXPECT_TRUE(inv.args().is_object());
  inv.resolve(std::string("caminho \xff inv\xc3\xa1lido"));
  ASSERT_EQ(a.list.size(), 1u);
  EXPECT_EQ(a.list[0].second, "\"caminho \xef\xbf\xbd inv\xc3\xa1lido\"");
}

TEST(Invocation, TakingAStringArgumentLeavesNothingOfItBehind) {
  Answers a;
  // A short text (kept inside the string object) and a long one (kept on the heap).
  for (const std::string& secret : {std::string("12345678"), std::string(40, '7')}) {
    korvel_shell::Invocation inv("sign", {{"pin", secret}, {"n", 1}}, "main", a.fn());
    const std::string& held = inv.args()["pin"].get_ref<const std::string&>();
    const char* buffer = held.data();
    const std::size_t capacity = held.capacity();
    EXPECT_EQ(inv.take_string_arg("pin"), secret);
    if (held.data() == buffer) {  // the buffer the value was in, when the string still owns it
      EXPECT_EQ(std::string(buffer, capacity).find_first_not_of('\0'), std::string::npos);
    }
    EXPECT_EQ(held, "");
    EXPECT_EQ(inv.take_string_arg("n"), std::nullopt);
    EXPECT_EQ(inv.take_string_arg("absent"), std::nullopt);
    inv.resolve(nullptr);
  }
}

TEST(Invocation, ParsingTheArgumentsWipesTheirText) {
  // The page's text as the bridge holds it: a short one (inside the string object), a long one
  // (on the heap), and one that is not JSON.
  const std::string long_pin(40, '7');
  for (const std::string& sent :
       {std::string(R"({"pin":"1234"})"), R"({"pin":")" + long_pin + R"("})",
        std::string(R"({"pin":"12)")}) {
    std::string text = sent;
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    const nlohmann::json args = korvel_shell::Invocation::parse_args(text);
    if (sent.back() == '}') {
      EXPECT_TRUE(args.is_object() && args.at("pin").is_string()) << sent;
    } else {
      EXPECT_TRUE(args.is_discarded()) << sent;
    }
    ASSERT_EQ(text.data(), buffer) << sent;  // the same buffer, still the string's own
    EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0')) << sent;
    EXPECT_EQ(text, "");
  }
}

}  // namespace
