// init() installs the process-wide subscriber, so it has an executable of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvel_signing_agent_lib/logging/logging.hpp"
#include "support/log_capture.hpp"

namespace korvel_signing_agent_lib::logging {
namespace {

using korvel_test::ScopedEnv;
using korvel_test::StderrCapture;
using korvel_test::TempDir;

TEST(LoggingInitTest, InstallsOnce) {
  TempDir first;
  TempDir second;
  StderrCapture capture;
  {
    ScopedEnv dir_env(kDirVariable, first.path().string());
    ScopedEnv filter_env(kFilterVariable, "warn,korvel_sign_core::pkcs11=debug");
    // The two overrides end right after this call, yet the events below must still follow them:
    // the folder and filter are fixed at installation.
    init();
  }
  log::debug("korvel_sign_core::pkcs11::provider", "módulo carregado", {{"slots", 2}});
  log::debug("korvel_sign_core::flow", "não aparece");
  {
    ScopedEnv dir_env(kDirVariable, second.path().string());
    ScopedEnv filter_env(kFilterVariable, "trace");
    init();  // already installed: nothing changes
  }
  // The second filter, trace, would let this through; under the first, this target falls to the
  // bare warn.
  log::debug("korvel_sign_core::flow", "ainda não aparece");
  log::warn("korvel_signing_agent_lib", "fim");

  const std::string file = korvel_test::read_file(first.path() / "agent.log");
  // MatchesRegex needs the whole text to match, so one extra line would fail here.
  EXPECT_THAT(file, testing::MatchesRegex(R"(\S+ DEBUG módulo carregado slots=2
\S+  WARN fim
)"));
  EXPECT_EQ(capture.text(), file);
}

}  // namespace
}  // namespace korvel_signing_agent_lib::logging
