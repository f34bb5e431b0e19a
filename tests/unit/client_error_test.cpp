// How database failures read: server errors carry number and SQLSTATE,
// client-side failures keep the client library's own words.

#include <gtest/gtest.h>

#include "database/connection.h"

namespace tarvelin::database {
namespace {

TEST(FormatClientError, ServerAndClientErrors) {
  struct Case {
    unsigned errnum;
    const char* sqlstate;
    const char* message;
    std::string want;
  };
  const Case cases[] = {
      {1045, "28000", "Access denied for user 'u'@'localhost' (using password: YES)",
       "Error 1045 (28000): Access denied for user 'u'@'localhost' (using password: YES)"},
      {1146, "42S02", "Table 'db.t' doesn't exist", "Error 1146 (42S02): Table 'db.t' doesn't exist"},
      {1105, "", "no state", "Error 1105: no state"},
      {1105, nullptr, "no state", "Error 1105: no state"},
      {4031, "HY000", "timed out", "Error 4031 (HY000): timed out"},
      // Client-side failures (2000-2999, 5000 on) are the library's text.
      {2002, "HY000", "Can't connect to server on '127.0.0.1' (111)",
       "Can't connect to server on '127.0.0.1' (111)"},
      {2013, "HY000", "Lost connection to server during query",
       "Lost connection to server during query"},
      {5014, "HY000", "client side", "client side"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(FormatClientError(c.errnum, c.sqlstate, c.message), c.want);
  }
}

}  // namespace
}  // namespace tarvelin::database
