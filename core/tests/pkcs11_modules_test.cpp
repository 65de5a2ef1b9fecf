/*
 * Checks how PKCS#11 module files are discovered from an environment variable, from configured
 * paths and from a built-in table, and how configured paths that lead to no file are reported. The
 * fixture makes two small files in a temporary folder, and the tests pass their paths through the
 * variable or as arguments. Since the table may match files installed on the machine, many tests
 * filter its entries out before counting. The last tests exercise the helpers for home expansion,
 * wildcard scanning and short names directly.
 */
#include "korvel_sign_core/pkcs11/modules.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "../src/pkcs11/modules_detail.hpp"
#include "support/pkcs11_test_util.hpp"

namespace korvel_sign_core::pkcs11 {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Both labels must equal the ones discovery assigns, because configured_only selects by them and
// would otherwise drop the entries under test.
constexpr const char* kEnvLabel = "configurado (KORVEL_PKCS11_MODULE)";
constexpr const char* kConfigLabel = "configurado (agent.toml)";

// The entries that did not come from the built-in table (whose files may exist on this machine).
std::vector<DiscoveredModule> configured_only(const std::vector<DiscoveredModule>& all) {
  std::vector<DiscoveredModule> out;
  for (const auto& m : all) {
    if (m.label == kEnvLabel || m.label == kConfigLabel) out.push_back(m);
  }
  return out;
}

class ModulesTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Gives every test the same starting state. A test that needs a value declares its own
  // ScopedEnv, which is destroyed before this one.
  ScopedEnv env{"KORVEL_PKCS11_MODULE", std::nullopt};
  // The content is a single letter, not a library, so these tests depend on discovery accepting a
  // file without loading it.
  fs::path a = dir.write("a.so", "x");
  fs::path b = dir.write("b.so", "x");
  // Expected paths go through this because discovery reports resolved paths, and the temporary
  // folder may itself lie behind a link.
  fs::path canonical(const fs::path& p) { return fs::canonical(p); }
};

TEST_F(ModulesTest, EnvironmentPiecesInOrderSkippingEmptyOnes) {
  // Splits into a, an empty piece, b and another empty piece.
  ScopedEnv set("KORVEL_PKCS11_MODULE", a.string() + "::" + b.string() + ":");
  const auto found = discover_modules({});
  // A lower bound, because table modules installed on the machine may follow the two from the
  // environment.
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0], (DiscoveredModule{canonical(a), kEnvLabel, false}));
  EXPECT_EQ(found[1], (DiscoveredModule{canonical(b), kEnvLabel, false}));
  EXPECT_TRUE(missing_modules({}).empty());
}

TEST_F(ModulesTest, EnvironmentValueThatIsNotUtf8ContributesNothing) {
  // The byte 0xff never occurs in UTF-8. It spoils the whole value, so even the valid a.so before
  // the colon is not listed.
  ScopedEnv set("KORVEL_PKCS11_MODULE", a.string() + ":\xff");
  EXPECT_TRUE(configured_only(discover_modules({})).empty());
  EXPECT_TRUE(missing_modules({}).empty());
}

TEST_F(ModulesTest, SameFileThroughALinkIsListedOnceWithTheFirstSource) {
  const fs::path link = dir.path() / "link.so";
  fs::create_symlink(a, link);
  ScopedEnv set("KORVEL_PKCS11_MODULE", link.string());
  // The configured spelling differs only by separators and "." components.
  const std::string odd = dir.path().string() + "//./a.so";
  // The link, the odd spelling and the plain path all resolve to a.so. The environment is read
  // first, so its label stays and the two configured duplicates vanish, leaving a.so and b.so.
  const auto found = configured_only(discover_modules({odd, a.string(), b.string()}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (DiscoveredModule{canonical(a), kEnvLabel, false}));
  EXPECT_EQ(found[1], (DiscoveredModule{canonical(b), kConfigLabel, false}));
}

TEST_F(ModulesTest, TableModuleNamedInTheEnvironmentIsNotTestOnly) {
  const auto table = discover_modules({});
  auto soft = std::find_if(table.begin(), table.end(),
                           [](const DiscoveredModule& m) { return m.label == "SoftHSM2"; });
  // Without an installed SoftHSM2 there is no table entry to name, and soft must not be
  // dereferenced.
  if (soft == table.end()) GTEST_SKIP() << "SoftHSM2 is not installed where the table expects it";
  EXPECT_TRUE(soft->test_only);
  ScopedEnv set("KORVEL_PKCS11_MODULE", soft->path.string());
  const auto found = discover_modules({});
  ASSERT_FALSE(found.empty());
  // Same file, but now first, with the environment label and test_only false. The count below
  // shows that the table's own entry is gone.
  EXPECT_EQ(found[0], (DiscoveredModule{soft->path, kEnvLabel, false}));
  EXPECT_EQ(std::count_if(found.begin(), found.end(),
                          [&](const DiscoveredModule& m) { return m.path == soft->path; }),
            1);
}

TEST_F(ModulesTest, TableFindsTheDistributionsInstallsOnce) {
  // Debian installs OpenSC in the multiarch folder with a pkcs11/ link beside it, and SoftHSM2 in
  // the multiarch softhsm/ folder with a link in /usr/lib/softhsm.
  const std::pair<const char*, const char*> installs[] = {
      {"OpenSC", "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"},
      {"SoftHSM2", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"},
  };
  const auto found = discover_modules({});
  int checked = 0;
  for (const auto& [label, file] : installs) {
    if (!fs::is_regular_file(file)) continue;
    ++checked;
    // This count ties the label to the resolved file, while the next one counts the label alone
    // and so catches a second entry with another path.
    const auto count = std::count_if(found.begin(), found.end(), [&](const DiscoveredModule& m) {
      return m.label == label && m.path == canonical(file);
    });
    EXPECT_EQ(count, 1) << label;
    EXPECT_EQ(std::count_if(found.begin(), found.end(),
                            [&](const DiscoveredModule& m) { return m.label == label; }),
              1)
        << label;
  }
  if (checked == 0) GTEST_SKIP() << "neither OpenSC nor SoftHSM2 is installed the Debian way";
}

TEST_F(ModulesTest, MissingConfiguredPaths) {
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const std::string gone = (dir.path() / "gone.so").string();
  ScopedEnv set("KORVEL_PKCS11_MODULE", gone + ":" + a.string());
  const std::vector<std::string> configured = {folder.string(), dir.path().string() + "//gone.so/",
                                               b.string()};
  const auto missing = missing_modules(configured);
  // The folder exists but is not a file, so it is reported. The configured "//gone.so/" normalises
  // to the path already named by the environment and is not repeated.
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0], (MissingModule{gone, "KORVEL_PKCS11_MODULE"}));
  EXPECT_EQ(missing[1], (MissingModule{folder, "agent.toml"}));
  const auto found = configured_only(discover_modules(configured));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, canonical(a));
  EXPECT_EQ(found[1].path, canonical(b));
}

TEST_F(ModulesTest, HomeExpansion) {
  ScopedEnv home("HOME", dir.path().string());
  const fs::path driver = dir.write("drivers/x.so", "x");
  const auto found = configured_only(discover_modules({"~/drivers/x.so", "~"}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, canonical(driver));
  // A lone tilde and a tilde with a user name are looked up literally.
  const auto missing = missing_modules({"~", "~root/x.so", "~/drivers/x.so"});
  // The third path expands to the driver created above, so it is not missing.
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].path, fs::path("~"));
  EXPECT_EQ(missing[1].path, fs::path("~root/x.so"));

  // Only a leading "~/" is replaced; a tilde further along the path stays as it is.
  EXPECT_EQ(detail::expand_home("~/a/b"), dir.path() / "a/b");
  EXPECT_EQ(detail::expand_home("~"), fs::path("~"));
  EXPECT_EQ(detail::expand_home("x/~/y"), fs::path("x/~/y"));
}

TEST_F(ModulesTest, WildcardMatchesInNameOrder) {
  // Created out of name order so that the sorting is really tested. The .so file fails the suffix
  // and libwdpk.dylib lacks the full prefix.
  for (const char* name : {"libwdpkcs_x64.dylib", "libwdpkcs.dylib", "libwdpkcs.so",
                           "libwdpk.dylib", "libwdpkcs_a.dylib"}) {
    dir.write(std::string("lib/") + name, "x");
  }
  fs::create_directory(dir.path() / "lib" / "libwdpkcs_dir.dylib");
  // The star splits the name into the prefix "libwdpkcs" and the suffix ".dylib". In the result
  // the plain name comes first, because "." sorts before "_".
  const auto found = detail::scan_module_dir(dir.path() / "lib" / "libwdpkcs*.dylib");
  std::vector<std::string> names;
  for (const auto& p : found) names.push_back(p.filename().string());
  // The scan does not look at entry types; discovery drops the folder afterwards.
  EXPECT_EQ(names, (std::vector<std::string>{"libwdpkcs.dylib", "libwdpkcs_a.dylib",
                                             "libwdpkcs_dir.dylib", "libwdpkcs_x64.dylib"}));
  // A second star is an ordinary character of the suffix; a missing folder gives nothing.
  EXPECT_TRUE(detail::scan_module_dir(dir.path() / "lib" / "lib*wd*.dylib").empty());
  EXPECT_TRUE(detail::scan_module_dir(dir.path() / "none" / "lib*.so").empty());
}

TEST(ShortNameTest, Cases) {
  EXPECT_EQ(short_name("/usr/local/lib/opensc-pkcs11.so"), "opensc-pkcs11.so");
  // With no last component to show, as here and for "..", the whole text is returned.
  EXPECT_EQ(short_name("/"), "/");
  EXPECT_EQ(short_name(""), "");
  EXPECT_EQ(short_name("/usr/lib/.."), "/usr/lib/..");
  EXPECT_EQ(short_name("/usr/lib/x.so/"), "x.so");
  // The invalid byte becomes U+FFFD, whose UTF-8 form is EF BF BD, so the result is valid text.
  EXPECT_EQ(short_name("/usr/lib/\xff.so"), "\xEF\xBF\xBD.so");
}

}  // namespace
}  // namespace korvel_sign_core::pkcs11
