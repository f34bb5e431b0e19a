/*
 * Checks how the bearer-token settings load from four environment variables and a key file, and
 * how faults are worded. The fixture saves and clears the variables before a test and restores
 * them afterwards, because the environment belongs to the whole process. Tests write key files
 * through File, set variables, call LoadAuth and compare either the loaded values or the exact
 * error text.
 */
#include "settings/auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace tarvelin {
namespace {

const char* const kNames[] = {"AUTH_JWT_KEY_FILE", "AUTH_PARTNER_CLAIM", "AUTH_AUDIENCE",
                              "AUTH_ISSUER"};

// Each test starts with none of the four set and a directory of its own.
class AuthSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) {
      // A variable that was not set gets no entry in saved_, which is how TearDown knows to leave
      // it unset.
      if (const char* v = ::getenv(n)) saved_[n] = v;
      ::unsetenv(n);
    }
    char tmpl[] = "/tmp/tarvelin_auth_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Clear first, then restore: a variable the test set but the process did not have would
    // otherwise stay behind for later tests.
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(AuthSettingsTest, UnsetLeavesTheReportsOpen) {
  Result<settings::AuthSettings> a = settings::LoadAuth();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a.value().enabled());
  // The claim name has its default even while the check is off.
  EXPECT_EQ(a.value().partner_claim, "partner_company_ids");
}

TEST_F(AuthSettingsTest, ReadsTheKeyFileOnceWithTheOtherSettings) {
  // Cut off on purpose before any END line: loading must hand over the text unchanged without
  // parsing it as a key.
  const std::string key = "-----BEGIN PUBLIC KEY-----\nnot judged here\n";
  ::setenv("AUTH_JWT_KEY_FILE", File("key.pem", key).c_str(), 1);
  ::setenv("AUTH_PARTNER_CLAIM", " partners ", 1);
  ::setenv("AUTH_AUDIENCE", "reports", 1);
  ::setenv("AUTH_ISSUER", "https://id.example", 1);
  Result<settings::AuthSettings> a = settings::LoadAuth();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a.value().enabled());
  EXPECT_EQ(a.value().key_text, key);
  EXPECT_EQ(a.value().partner_claim, "partners");
  EXPECT_EQ(a.value().audience, "reports");
  EXPECT_EQ(a.value().issuer, "https://id.example");
  // Read at start-up only: the file may go away afterwards.
  std::filesystem::remove(dir_ + "/key.pem");
  EXPECT_EQ(a.value().key_text, key);
}

TEST_F(AuthSettingsTest, FaultsNameTheSetting) {
  // The two sides of the size limit: exactly kMaxKeyFileBytes must load, one byte more must be
  // refused.
  const std::string at_cap = File("at_cap", std::string(settings::kMaxKeyFileBytes, 'k'));
  const std::string over = File("over", std::string(settings::kMaxKeyFileBytes + 1, 'k'));
  const std::string empty = File("empty", "");
  // Nobody writes to this FIFO, so a loader that simply opened it for reading would block and hang
  // the test; it has to be turned down by its type.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> error;  // nullopt: loads
  };
  const Case cases[] = {
      {{{"AUTH_JWT_KEY_FILE", dir_ + "/none"}},
       "AUTH_JWT_KEY_FILE: " + dir_ + "/none: No such file or directory"},
      {{{"AUTH_JWT_KEY_FILE", dir_}}, "AUTH_JWT_KEY_FILE: " + dir_ + ": not a regular file"},
      {{{"AUTH_JWT_KEY_FILE", fifo}}, "AUTH_JWT_KEY_FILE: " + fifo + ": not a regular file"},
      {{{"AUTH_JWT_KEY_FILE", empty}}, "AUTH_JWT_KEY_FILE: " + empty + ": empty"},
      {{{"AUTH_JWT_KEY_FILE", over}}, "AUTH_JWT_KEY_FILE: " + over + ": larger than 64 KiB"},
      {{{"AUTH_JWT_KEY_FILE", at_cap}}, std::nullopt},
      {{{"AUTH_AUDIENCE", "reports"}},
       "AUTH_AUDIENCE: set without AUTH_JWT_KEY_FILE, which turns the check on"},
      {{{"AUTH_ISSUER", "https://id.example"}},
       "AUTH_ISSUER: set without AUTH_JWT_KEY_FILE, which turns the check on"},
      {{{"AUTH_PARTNER_CLAIM", "partners"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Cases share one process, so what the case before set must go first; otherwise a left-over
    // key file would hide the "set without AUTH_JWT_KEY_FILE" faults.
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [n, v] : c.env) ::setenv(n.c_str(), v.c_str(), 1);
    Result<settings::AuthSettings> a = settings::LoadAuth();
    // A label for failure messages, taken from the first variable's value; it needs each case to
    // set at least one variable.
    const std::string name = c.env.begin()->second;
    if (!c.error) {
      EXPECT_TRUE(a) << name << ": " << a.error().text();
      continue;
    }
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error().text(), *c.error);
  }
}

}  // namespace
}  // namespace tarvelin
