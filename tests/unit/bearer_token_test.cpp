/*
 * Checks how an Authorization header is sorted into present, absent or malformed, and which fault
 * text goes with it. Read builds a request, runs ReadBearerToken and folds state and text into one
 * string, so a table row can compare both at once.
 */
#include "front/bearer_token.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvelin {
namespace {

// "present TOKEN", "absent: FAULT" or "malformed: FAULT".
std::string Read(std::string_view authorization, unsigned fields = 1) {
  front::Request req;
  req.authorization = authorization;
  req.authorization_fields = fields;
  const front::BearerToken t = front::ReadBearerToken(req);
  switch (t.state) {
    case front::BearerState::kPresent:
      // A present token must carry no fault; the returned string would not show one, so it is
      // checked here.
      EXPECT_TRUE(t.fault.empty());
      return "present " + std::string(t.token);
    case front::BearerState::kAbsent:
      return "absent: " + std::string(t.fault);
    case front::BearerState::kMalformed:
      return "malformed: " + std::string(t.fault);
  }
  // Reached just when the state is none of the three above; the empty string then matches no row.
  return "";
}

TEST(BearerTokenTest, ReadsOneTokenAfterTheScheme) {
  struct Case {
    std::string value;
    unsigned fields;
    std::string want;
  };
  // The field count decides beside the value: an empty value is absent with 0 fields but malformed
  // with 1, and "Bearer x" is malformed once 2 fields are counted. A wrong scheme and a bad token
  // after a right scheme have separate faults; a tab does not end the scheme, while several spaces
  // do.
  const Case cases[] = {
      {"Bearer aaa.bbb.ccc", 1, "present aaa.bbb.ccc"},
      {"bearer aaa.bbb.ccc", 1, "present aaa.bbb.ccc"},
      {"BEARER aaa.bbb.ccc", 1, "present aaa.bbb.ccc"},
      {"Bearer   a-b_c.d~e+f/g==", 1, "present a-b_c.d~e+f/g=="},
      {"", 0, "absent: missing bearer token"},
      {"Bearer x", 2, "malformed: more than one Authorization header"},
      {"Bearer", 1, "malformed: Authorization header is not a bearer token"},
      {"Bearerx", 1, "malformed: Authorization header is not a bearer token"},
      {"Basic dXNlcjpwYXNz", 1, "malformed: Authorization header is not a bearer token"},
      {"", 1, "malformed: Authorization header is not a bearer token"},
      {"Bearer\tx", 1, "malformed: Authorization header is not a bearer token"},
      {"Bearer ", 1, "malformed: malformed bearer token"},
      {"Bearer aaa.bbb.ccc junk", 1, "malformed: malformed bearer token"},
      {"Bearer aaa.bbb.ccc,", 1, "malformed: malformed bearer token"},
      {"Bearer =abc", 1, "malformed: malformed bearer token"},
      {"Bearer ab=c", 1, "malformed: malformed bearer token"},
      {"Bearer \"aaa\"", 1, "malformed: malformed bearer token"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.value, c.fields), c.want) << c.value;
}

}  // namespace
}  // namespace tarvelin
