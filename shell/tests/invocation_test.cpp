#include "korvel_shell/invocation.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <vector>

namespace {

// Watches the blocks freed on this thread, while it is alive, for a text that must not be left in
// freed memory. The operators below, which every allocation of this test program goes through,
// learn of it through this one pointer: they have no other way in.
class FreedCopies {
 public:
  explicit FreedCopies(std::string_view text) : text_(text) { watcher() = this; }
  ~FreedCopies() { watcher() = nullptr; }
  FreedCopies(const FreedCopies&) = delete;
  FreedCopies& operator=(const FreedCopies&) = delete;

  int found() const { return found_; }

  static void inspect(void* block) noexcept {
    FreedCopies* self = watcher();
    if (self == nullptr || block == nullptr) return;
    const std::size_t size = malloc_usable_size(block);
    if (memmem(block, size, self->text_.data(), self->text_.size()) != nullptr) ++self->found_;
  }

 private:
  static FreedCopies*& watcher() {
    static thread_local FreedCopies* current = nullptr;
    return current;
  }

  std::string_view text_;
  int found_ = 0;
};

// Every delete below ends here. Not inlined: g++ would otherwise see free() or another form of
// delete called on the result of a new-expression and warn of a mismatch that these operators
// make impossible.
[[gnu::noinline]] void release(void* block) noexcept {
  FreedCopies::inspect(block);
  std::free(block);
}

}  // namespace

// Every form of new and delete that pair with one another goes through malloc and free, so the
// sanitizer still sees every block (the aligned forms keep their own).
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
  release(block);
}
void operator delete[](void* block) noexcept {
  release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  release(block);
}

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
    korvel_shell::Invocation inv("agent_info", nlohmann::json::object(), a.fn());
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
  korvel_shell::Invocation("sign", {}, a.fn())
      .reject(nlohmann::json{
          {"code", "pin_incorrect"}, {"message", "PIN incorreto"}, {"reason", nullptr}});
  korvel_shell::Invocation("sign", {}, a.fn())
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
    korvel_shell::Invocation inv("diagnostics", {}, a.fn());
    korvel_shell::Invocation moved = std::move(inv);  // the moved-from one owes nothing
  }
  ASSERT_EQ(a.list.size(), 1u);
  EXPECT_EQ(a.list[0],
            std::make_pair(false, std::string(R"("command diagnostics ended without an answer")")));
}

TEST(Invocation, ArgumentsAreAlwaysAnObjectAndTextIsKeptValid) {
  Answers a;
  korvel_shell::Invocation inv("x", nlohmann::json::array(), a.fn());
  EXPECT_TRUE(inv.args().is_object());
  inv.resolve(std::string("caminho \xff inv\xc3\xa1lido"));
  ASSERT_EQ(a.list.size(), 1u);
  EXPECT_EQ(a.list[0].second, "\"caminho \xef\xbf\xbd inv\xc3\xa1lido\"");
}

TEST(Invocation, TakingAStringArgumentLeavesNothingOfItBehind) {
  Answers a;
  // A short text (kept inside the string object) and a long one (kept on the heap).
  for (const std::string& secret : {std::string("12345678"), std::string(40, '7')}) {
    korvel_shell::Invocation inv("sign", {{"pin", secret}, {"n", 1}}, a.fn());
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

TEST(Invocation, ParsingTheArgumentsFreesNoCopyOfThem) {
  // A PIN long enough to be kept on the heap, plain or with escapes in it (each escape is a step
  // where a growing buffer would be reallocated), among other values, repeated, nested; and
  // arguments that turn out not to be JSON, whose values read so far are thrown away.
  const std::string pin = "4719038265170493";
  const std::string escaped = R"(4719038265\u0031\/70493)";  // reads 47190382651/70493
  const std::string unescaped = "47190382651/70493";
  const std::string tail = "70493";  // in both forms
  for (const std::string& sent : {
           R"({"pin":")" + pin + R"(","n":[1,-2.5e3,{"a":null}],"ok":true})",
           R"({"n":1,"pin":")" + escaped + R"("})",
           R"({"pin":")" + pin + R"(","pin":")" + escaped + R"("})",
           R"([[")" + pin + R"("]])",
           R"({"pin":")" + pin + R"(","n":[1,)",
           R"({"pin":")" + escaped + R"(","n":tru}x)",
       }) {
    std::string text = sent;
    nlohmann::json args;
    {
      FreedCopies watching(tail);
      args = korvel_shell::Invocation::parse_args(text);
      EXPECT_EQ(watching.found(), 0) << sent;
    }
    if (sent.back() == '}') {
      const std::string& held = args.at("pin").get_ref<const std::string&>();
      EXPECT_TRUE(held == pin || held == unescaped) << sent;
    } else if (sent.back() == ']') {
      EXPECT_EQ(args, nlohmann::json::array({nlohmann::json::array({pin})})) << sent;
    } else {
      EXPECT_TRUE(args.is_discarded()) << sent;
    }
  }

  // The watch itself: a copy freed as it is, is seen.
  FreedCopies watching(tail);
  { std::string copy = pin + pin; }
  EXPECT_GT(watching.found(), 0);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Invocation, ArgumentsAreReadAsAGeneralJsonParserReadsThem) {
  // The arguments reader keeps no working buffers of its own, yet reads what nlohmann's parser
  // reads, to the same values: the public suite of valid, invalid and undecided texts, and a few
  // values at the edges of their kinds.
  std::vector<std::pair<std::string, std::string>> texts = {
      {"escapes", R"(["\"\\\/\b\f\n\r\t", "\u00e9\u0000\uD83D\uDE00", "caf\u00C9"])"},
      {"numbers",
       "[0, -0, 1.5, -2E-3, 1e-400, -1e-400, 4.9e-324, 1e-310, 1.7976931348623157e308,"
       " 0.000001e5, 18446744073709551615,"
       " 18446744073709551616, -9223372036854775808, -9223372036854775809]"},
      {"nesting", R"( {"a": {"b": [[], {}, [null, true, false]]}, "c": ""} )"},
      {"repeated key", R"({"k": 1, "k": {"x": 2}, "k": "last"})"},
      {"trailing comma", R"({"pin": "1234",})"},
      {"past the largest double", "[1e400]"},
      {"past the largest double, negative", "[-1.8e308]"},
      {"lone surrogate", R"(["\uD800x"])"},
      {"raw control character", "[\"a\tb\"]"},
      {"invalid UTF-8", "[\"\xC0\xAF\"]"},
      {"blanks only", " \n"},
      {"512 levels", std::string(512, '[') + std::string(512, ']')},
  };
  const std::filesystem::path dir =
      std::filesystem::path(KORVEL_SOURCE_DIR) / "third_party" / "jsontestsuite" / "test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "JSONTestSuite is missing: " << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    texts.emplace_back(entry.path().filename().string(), read_file(entry.path()));
  }
  ASSERT_GT(texts.size(), 300u);
  for (const auto& [name, sent] : texts) {
    std::string text = sent;
    const nlohmann::json ours = korvel_shell::Invocation::parse_args(text);
    const nlohmann::json general = nlohmann::json::parse(sent, nullptr, false);
    if (name.rfind("n_", 0) == 0) {
      // Every invalid text is refused, even the one the general parser takes for a whole text
      // because it stops at a NUL byte (n_multidigit_number_then_00).
      EXPECT_TRUE(ours.is_discarded()) << name;
      continue;
    }
    EXPECT_EQ(ours.is_discarded(), general.is_discarded()) << name;
    if (name.rfind("y_", 0) == 0) {
      EXPECT_FALSE(ours.is_discarded()) << name;
    }
    if (!ours.is_discarded()) {
      EXPECT_EQ(ours, general) << name;
      EXPECT_EQ(ours.dump(), general.dump()) << name;  // the same kinds of numbers too
    }
  }

  // Deeper than the reader goes: refused, where the general parser reads it.
  std::string deep = std::string(513, '[') + std::string(513, ']');
  EXPECT_TRUE(korvel_shell::Invocation::parse_args(deep).is_discarded());
}

}  // namespace
