// Where the validator key lives: the home directory joined with ".zorvik",
// or ".zorvik" in the working directory when the home directory is unknown.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "zorvd-validator/key_store.h"

namespace zorvik::test {
namespace {

using namespace zorvik::cmd;

// Changes the environment: each test runs in a process of its own (one test
// per CTest entry).
TEST(ConfigDir, HomeJoinedWithDotZorvik) {
  struct Row {
    std::optional<std::string> home;
    const char* want;
  };
#ifdef _WIN32
  const char* variable = "USERPROFILE";
  const Row rows[] = {
      {R"(C:\Users\me)", R"(C:\Users\me\.zorvik)"},
      {R"(C:\Users\me\)", R"(C:\Users\me\.zorvik)"},
      {"C:/Users/me", R"(C:\Users\me\.zorvik)"},
      {R"(\\host\home\me)", R"(\\host\home\me\.zorvik)"},
      // Unknown: relative to the working directory.
      {"", ".zorvik"},
      {std::nullopt, ".zorvik"},
  };
#else
  // An unset or empty $HOME falls back to the password entry, which this
  // test cannot control.
  const char* variable = "HOME";
  const Row rows[] = {
      {"/home/me", "/home/me/.zorvik"},
      {"/home/me/", "/home/me/.zorvik"},
      {"/", "/.zorvik"},
  };
#endif
  for (const Row& r : rows) {
    setEnv(variable, r.home);
    EXPECT_EQ(configDir(), r.want) << r.home.value_or("(unset)");
  }
}

}  // namespace
}  // namespace zorvik::test
