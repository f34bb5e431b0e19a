// The database link's TLS settings: the modes, the files each mode takes,
// and the errors that name the setting at fault.

#include "settings/db_tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

// Cleared before and after each test and between table rows. A further variable read by the loader
// belongs in this list too, or its value would carry over from one row to the next.
constexpr const char* kNames[] = {"DB_TLS", "DB_TLS_CA", "DB_TLS_CERT", "DB_TLS_KEY"};

// Gives the loader real files to look at, since it reports a path that is missing or is not a
// regular file.
class DbTlsSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Values inherited from the calling shell would otherwise change the outcome of the rows that
    // leave a variable unset.
    for (const char* n : kNames) ::unsetenv(n);
    // The process id keeps test processes running at the same time out of each other's directory,
    // which TearDown deletes.
    dir_ = fs::temp_directory_path() / ("tarvelin-db-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The content is no real certificate or key. The rows that load these files succeed all the
    // same, so loading does not depend on valid PEM data.
    for (const char* f : {"ca.pem", "client.pem", "client.key"}) std::ofstream(dir_ / f) << "PEM\n";
  }
  void TearDown() override {
    for (const char* n : kNames) ::unsetenv(n);
    fs::remove_all(dir_);
  }
  // `file` in the test's directory: "ca.pem", "client.pem", "client.key"
  // exist, any other name does not; "." is the directory itself.
  std::string Path(const std::string& file) const { return (dir_ / file).lexically_normal(); }

  fs::path dir_;
};

// What the loader made of the variables: the mode and the files, or the
// error.
std::string Outcome() {
  Result<DbTls> tls = settings::LoadDbTls();
  if (!tls) return tls.error().text();
  const DbTls& t = tls.value();
  // The mode is printed as its enum number, which the table relies on: 0 is disabled, 1 required,
  // 2 verify-ca and 3 verify-identity. Reordering TlsMode would break the expected texts.
  return std::to_string(static_cast<int>(t.mode)) + " ca=" + t.ca + " cert=" + t.cert +
         " key=" + t.key;
}

// The successful rows check the mode with all three paths, so a file that slips into the wrong
// field shows up. The failing rows pin the setting named first: with a certificate and a key but
// no TLS, it is DB_TLS_CERT.
TEST_F(DbTlsSettingsTest, ReadsTheModesAndTheFilesEachTakes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // values starting "@" name a test file
    std::string want;                        // "@" there stands for the test directory
  };
  const Case cases[] = {
      {"unset: plain text", {}, "0 ca= cert= key="},
      {"disabled", {{"DB_TLS", "disabled"}}, "0 ca= cert= key="},
      {"blank is unset", {{"DB_TLS", "  "}}, "0 ca= cert= key="},
      {"required", {{"DB_TLS", " required "}}, "1 ca= cert= key="},
      {"verify-ca", {{"DB_TLS", "verify-ca"}, {"DB_TLS_CA", "@ca.pem"}}, "2 ca=@/ca.pem cert= key="},
      {"verify-identity",
       {{"DB_TLS", "verify-identity"}, {"DB_TLS_CA", "@ca.pem"}},
       "3 ca=@/ca.pem cert= key="},
      {"a client pair",
       {{"DB_TLS", "required"}, {"DB_TLS_CERT", "@client.pem"}, {"DB_TLS_KEY", "@client.key"}},
       "1 ca= cert=@/client.pem key=@/client.key"},
      {"unknown mode", {{"DB_TLS", "verify_ca"}},
       "DB_TLS: invalid mode \"verify_ca\" (disabled, required, verify-ca or verify-identity)"},
      {"modes are lower case", {{"DB_TLS", "REQUIRED"}},
       "DB_TLS: invalid mode \"REQUIRED\" (disabled, required, verify-ca or verify-identity)"},
      {"verify-ca without a CA", {{"DB_TLS", "verify-ca"}},
       "DB_TLS_CA: required when DB_TLS is verify-ca or verify-identity"},
      {"verify-identity without a CA", {{"DB_TLS", "verify-identity"}},
       "DB_TLS_CA: required when DB_TLS is verify-ca or verify-identity"},
      {"a CA that required would ignore", {{"DB_TLS", "required"}, {"DB_TLS_CA", "@ca.pem"}},
       "DB_TLS_CA: set, but DB_TLS=required checks no certificate (verify-ca checks it against "
       "this CA)"},
      {"a CA without TLS", {{"DB_TLS_CA", "@ca.pem"}},
       "DB_TLS_CA: set, but DB_TLS is disabled (the link is plain text)"},
      {"a certificate without TLS", {{"DB_TLS_CERT", "@client.pem"}, {"DB_TLS_KEY", "@client.key"}},
       "DB_TLS_CERT: set, but DB_TLS is disabled (the link is plain text)"},
      {"a key without TLS", {{"DB_TLS_KEY", "@client.key"}},
       "DB_TLS_KEY: set, but DB_TLS is disabled (the link is plain text)"},
      {"certificate alone", {{"DB_TLS", "required"}, {"DB_TLS_CERT", "@client.pem"}},
       "DB_TLS_CERT: set without DB_TLS_KEY"},
      {"key alone", {{"DB_TLS", "required"}, {"DB_TLS_KEY", "@client.key"}},
       "DB_TLS_KEY: set without DB_TLS_CERT"},
      {"CA missing", {{"DB_TLS", "verify-ca"}, {"DB_TLS_CA", "@none.pem"}},
       "DB_TLS_CA: cannot read \"@/none.pem\": No such file or directory"},
      {"CA a directory", {{"DB_TLS", "verify-identity"}, {"DB_TLS_CA", "@."}},
       "DB_TLS_CA: cannot read \"@/\": not a regular file"},
      {"key missing",
       {{"DB_TLS", "required"}, {"DB_TLS_CERT", "@client.pem"}, {"DB_TLS_KEY", "@none.key"}},
       "DB_TLS_KEY: cannot read \"@/none.key\": No such file or directory"},
  };
  const std::string dir = dir_.string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment outlives a loop pass, so a row must start without the variables set by the
    // row before it.
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [name, value] : c.env) {
      // Path adds the separator: "@ca.pem" becomes the directory plus "/ca.pem". For "@."
      // normalising leaves the directory with a trailing slash, which is why that row expects
      // "@/".
      const std::string v = value.starts_with("@") ? Path(value.substr(1)) : value;
      ::setenv(name.c_str(), v.c_str(), 1);
    }
    std::string want = c.want;
    // Each search starts again from the front of the text, so the loop ends only if the
    // directory's own path holds no '@'.
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, dir);
    EXPECT_EQ(Outcome(), want);
  }
}

}  // namespace
}  // namespace tarvelin
