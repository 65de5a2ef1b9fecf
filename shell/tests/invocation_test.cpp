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

}  // namespace
