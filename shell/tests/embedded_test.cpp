/*
 * Compares the generated file table with the sources under ui/, so a table that no longer follows
 * those sources fails here. The helpers read a source file and hash it independently of the
 * shell's code. The remaining cases cover refused data, content types, and how script hashes are
 * merged into a policy.
 */
#include "korvel_shell/embedded.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "demo_context.hpp"
#include "korvel_shell/csp.hpp"

namespace {

std::string read_source(const std::string& relative) {
  // Binary mode keeps the bytes exact for the comparison and the hash. A file that cannot be
  // opened reads as an empty string.
  std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // Base64 turns 32 bytes into 44 characters, and EVP_EncodeBlock adds a terminating NUL, so 45 of
  // the 64 bytes are used and the result can be read as a C string.
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, digest, 32);
  return reinterpret_cast<char*>(out);
}

TEST(EmbeddedFiles, ServeTheFrontEndFilesDecompressed) {
  auto table = korvel_shell_demo::embedded_files();
  ASSERT_EQ(table.files.size(), 3u);
  for (const char* name : {"app.js", "index.html", "style.css"}) {
    std::string path = std::string("/") + name;
    const auto* file = table.find(path);
    ASSERT_NE(file, nullptr) << path;
    auto bytes = korvel_shell::decompress(*file);
    ASSERT_TRUE(bytes.has_value()) << path;
    EXPECT_EQ(*bytes, read_source(std::string("ui/") + name)) << path;
    EXPECT_EQ(bytes->size(), file->size);
    EXPECT_LT(file->compressed.size(), file->size) << path;
    EXPECT_EQ(file->sha256.size(), 64u);
  }
  EXPECT_EQ(table.find("/nope.js"), nullptr);
  // Lookup is by exact path: the leading slash is required, and "/" does not stand for the index
  // page.
  EXPECT_EQ(table.find("app.js"), nullptr);
  EXPECT_EQ(table.find("/"), nullptr);
}

TEST(EmbeddedFiles, ScriptHashFollowsThePageScript) {
  auto table = korvel_shell_demo::embedded_files();
  ASSERT_EQ(table.global_script_hashes.size(), 1u);
  const std::string& hash = table.global_script_hashes[0];
  EXPECT_EQ(hash, "'sha256-" + sha256_base64(read_source("ui/app.js")) + "'");
  // 53 is two quotes, the seven characters of "sha256-" and 44 of base64.
  EXPECT_EQ(hash.size(), 53u);
  ASSERT_EQ(table.page_hashes.count("/index.html"), 1u);
  // The page has an entry but no hashes of its own; the hash of app.js is in the global list.
  EXPECT_TRUE(table.page_hashes.at("/index.html").empty());
}

TEST(EmbeddedFiles, CorruptDataIsRefused) {
  static const std::uint8_t garbage[] = {0x1b, 0xff, 0x00, 0x42, 0x13};
  korvel_shell::EmbeddedFile file{"/x.js", garbage, 10, ""};
  EXPECT_FALSE(korvel_shell::decompress(file).has_value());
  // Valid data of another size than recorded is refused too.
  auto table = korvel_shell_demo::embedded_files();
  // Works on a copy of the entry with intact data, so the recorded size is the only thing wrong.
  korvel_shell::EmbeddedFile wrong = *table.find("/app.js");
  wrong.size -= 1;
  EXPECT_FALSE(korvel_shell::decompress(wrong).has_value());
}

TEST(EmbeddedFiles, ContentTypes) {
  EXPECT_EQ(korvel_shell::content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(korvel_shell::content_type_for("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(korvel_shell::content_type_for("/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(korvel_shell::content_type_for("/x"), "application/octet-stream");
}

TEST(ContentSecurityPolicy, HashesJoinTheScriptSources) {
  const std::vector<std::string> hashes = {"'sha256-abc='"};
  // This policy has no script-src, so one is added at the end, with 'self' ahead of the hash.
  EXPECT_EQ(korvel_shell::build_content_security_policy(korvel_shell_demo::kPolicy, hashes, {}),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'none'; frame-src 'none'; script-src 'self' 'sha256-abc='");
  // An existing script-src is extended in place, global hashes before page hashes, and the
  // directives are joined again with "; ".
  EXPECT_EQ(korvel_shell::build_content_security_policy("script-src 'self';default-src 'none'",
                                                        hashes, {"'sha256-p='"}),
            "script-src 'self' 'sha256-abc=' 'sha256-p='; default-src 'none'");
  // Without hashes the policy comes back unchanged, with no script-src added.
  EXPECT_EQ(korvel_shell::build_content_security_policy(korvel_shell_demo::kPolicy, {}, {}),
            korvel_shell_demo::kPolicy);
}

}  // namespace
