#include "settings/setting_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "settings/auth.h"
#include "settings/config.h"
#include "settings/db_tls.h"
#include "settings/limits.h"

#ifndef TARVELIN_SOURCE_DIR
#error "TARVELIN_SOURCE_DIR must name the source tree"
#endif

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

std::set<std::string> TableNames() {
  std::set<std::string> names;
  for (const settings::SettingInfo& s : settings::AllSettings()) names.emplace(s.name);
  return names;
}

// Every string literal in the settings layer's files, the table's own
// excepted, that reads as a variable name ("DB_NAME", "HTTP_READ_TIMEOUT").
std::set<std::string> NamesInTheLoaders() {
  static const std::regex name("\"([A-Z][A-Z0-9]*(_[A-Z0-9]+)+)\"");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(TARVELIN_SOURCE_DIR) / "src/settings")) {
    if (entry.path().stem() == "setting_table") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (std::sregex_iterator it(s.begin(), s.end(), name), end; it != end; ++it) {
      names.insert((*it)[1]);
    }
  }
  return names;
}

TEST(SettingTableTest, ListsEveryNameTheLoadersRead) {
  const std::set<std::string> read = NamesInTheLoaders();
  // The scan found the loaders: both files' names are there.
  EXPECT_TRUE(read.count("APP_PORT") && read.count("SHUTDOWN_TIMEOUT")) << read.size();
  const std::set<std::string> table = TableNames();
  for (const std::string& n : read) EXPECT_TRUE(table.count(n)) << n << " is not in the table";
}

TEST(SettingTableTest, EveryRowIsWhole) {
  EXPECT_EQ(TableNames().size(), settings::AllSettings().size()) << "a name stands twice";
  for (const settings::SettingInfo& s : settings::AllSettings()) {
    EXPECT_FALSE(s.ShownDefault().empty()) << s.name;
    EXPECT_FALSE(s.meaning.empty()) << s.name;
    EXPECT_EQ(s.meaning.find('\n'), std::string_view::npos) << s.name;
  }
}

// The loaders' outcome with the environment as it is: every field of the
// settings, limits and TLS settings, or the error.
std::string Loaded() {
  Result<settings::Config> c = settings::Load("");
  if (!c) return "config: " + c.error().text();
  Result<settings::Limits> l = settings::LoadLimits();
  if (!l) return "limits: " + l.error().text();
  Result<DbTls> t = settings::LoadDbTls();
  if (!t) return "tls: " + t.error().text();
  Result<settings::AuthSettings> a = settings::LoadAuth();
  if (!a) return "auth: " + a.error().text();
  const settings::Limits& v = l.value();
  std::ostringstream out;
  out << c.value().app_port << ' ' << c.value().MySqlDsn() << ' ' << v.read_header.count() << ' '
      << v.read_request.count() << ' ' << v.write_response.count() << ' ' << v.idle.count() << ' '
      << v.max_connections << ' ' << v.memory_budget_mib << ' ' << v.event_loops << ' '
      << v.db_connect_timeout.count() << ' ' << v.db_max_waiters << ' ' << v.literal_sql << ' '
      << v.db_schema_check_interval.count() << ' ' << v.shutdown_grace.count() << ' '
      << v.admin_addr << ' ' << static_cast<int>(t.value().mode) << ' ' << t.value().ca << ' '
      << t.value().cert << ' ' << t.value().key << ' ' << a.value().key_file << ' '
      << a.value().partner_claim << ' ' << a.value().audience << ' ' << a.value().issuer;
  return out.str();
}

class SettingDefaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& n : TableNames()) {
      if (const char* v = ::getenv(n.c_str())) saved_[n] = v;
      ::unsetenv(n.c_str());
    }
    // The two without a default.
    ::setenv("DB_NAME", "cases", 1);
    ::setenv("DB_USER", "reader", 1);
  }
  void TearDown() override {
    for (const std::string& n : TableNames()) ::unsetenv(n.c_str());
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// Setting a variable that the loaders read to the default the table shows
// changes nothing, so the table cannot promise a default that the loaders
// do not take.
TEST_F(SettingDefaultsTest, TheTablesDefaultsAreTheLoadersDefaults) {
  const std::string unset = Loaded();
  ASSERT_EQ(unset.find(": "), std::string::npos) << unset;
  const std::set<std::string> read = NamesInTheLoaders();
  for (const settings::SettingInfo& s : settings::AllSettings()) {
    const std::string name(s.name);
    if (s.default_value.empty() || !read.count(name)) continue;
    ::setenv(name.c_str(), std::string(s.default_value).c_str(), 1);
    EXPECT_EQ(Loaded(), unset) << name << "=" << s.default_value;
    // Not every value is the default: the comparison sees this variable.
    ::setenv(name.c_str(), "7", 1);
    EXPECT_NE(Loaded(), unset) << name << "=7";
    ::unsetenv(name.c_str());
  }
}

}  // namespace
}  // namespace tarvelin
