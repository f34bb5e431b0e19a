/*
 * Checks the JSON output from the bottom up: string escaping, then the writer's commas and
 * nesting, then the complete envelopes that reports::Success and reports::Failure put into a
 * front::Response. The response's header list is tested here too, since the envelope sets its
 * content type through it. Bodies are compared byte for byte, so key order, escape form and the
 * final line feed are all part of what is fixed. The envelope cases are stored as functions, each
 * run on a fresh response, and hand over lists and summaries by pointer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "reports/case_report.h"
#include "reports/envelope.h"
#include "shared/json_writer.h"
#include "front/http_message.h"

namespace tarvelin::response {
namespace {

// 23 characters of three UTF-8 bytes each, 69 bytes in all. Tests below find character boundaries
// by dividing by three and cut up to 22 characters off the front, so a text put in its place must
// keep both the width and the length.
constexpr std::string_view kThai =
    "\xE0\xB9\x80\xE0\xB8\x81\xE0\xB8\xB4\xE0\xB8\x94\xE0\xB8\x82\xE0\xB9\x89"
    "\xE0\xB8\xAD\xE0\xB8\x9C\xE0\xB8\xB4\xE0\xB8\x94\xE0\xB8\x9E\xE0\xB8\xA5"
    "\xE0\xB8\xB2\xE0\xB8\x94\xE0\xB8\xA0\xE0\xB8\xB2\xE0\xB8\xA2\xE0\xB9\x83"
    "\xE0\xB8\x99\xE0\xB8\xA3\xE0\xB8\xB0\xE0\xB8\x9A\xE0\xB8\x9A";

// Thai text cut at any byte: whole characters pass through raw, and each byte
// of a character cut short becomes one replacement character.
TEST(JsonStringTest, ThaiTextCutAnywhereKeepsItsWholeCharacters) {
  for (size_t n = 0; n <= kThai.size(); ++n) {
    // n - n % 3 is the end of the last whole character. At n = 5 the first three bytes stay raw
    // and the two left over give two replacement escapes.
    std::string want = "\"" + std::string(kThai.substr(0, n - n % 3));
    for (size_t i = 0; i < n % 3; ++i) want += "\\ufffd";
    want += '"';
    std::string out;
    AppendJsonString(out, kThai.substr(0, n));
    EXPECT_EQ(out, want) << n << " bytes";
  }
}

struct EscapeCase {
  const char* name;
  // A view with its own length, so that the "nul" row can hold a zero byte; built from the bare
  // literal it would end after "a".
  std::string_view in;
  std::string_view want;  // without the enclosing quotes
};

const EscapeCase kEscapeCases[] = {
    {"empty", "", ""},
    {"plain", "hello world", "hello world"},
    {"quote", "say \"hi\"", "say \\\"hi\\\""},
    {"backslash", "a\\b", "a\\\\b"},
    {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
    {"nul", std::string_view("a\0b", 3), "a\\u0000b"},
    {"0x01", "\x01", "\\u0001"},
    {"0x0b", "\x0b", "\\u000b"},
    {"0x1f", "x\x1fy", "x\\u001fy"},
    {"html unchanged", "<b>a & b</b>", "<b>a & b</b>"},
    {"slash and DEL", "/\x7f", "/\x7f"},
    {"0xff", "ab\xff" "cd", "ab\\ufffdcd"},
    {"lone continuation", "\x80", "\\ufffd"},
    {"lead byte at end", "a\xc3", "a\\ufffd"},
    {"3-byte cut after 2", "\xe0\xb8", "\\ufffd\\ufffd"},
    {"3-byte cut before ASCII", "\xe0\xb8x", "\\ufffd\\ufffdx"},
    {"4-byte cut after 3", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
    {"overlong 2-byte C0", "\xc0\xaf", "\\ufffd\\ufffd"},
    {"overlong 2-byte C1", "\xc1\xbf", "\\ufffd\\ufffd"},
    {"overlong 3-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
    {"overlong 4-byte", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"surrogate high", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
    {"surrogate low", "\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"lead F5", "\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"bad byte then valid char", "\xff\xc3\xa9", "\\ufffd\xc3\xa9"},
    {"2-byte valid", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"U+D7FF valid", "\xed\x9f\xbf", "\xed\x9f\xbf"},
    {"U+E000 valid", "\xee\x80\x80", "\xee\x80\x80"},
    {"U+10FFFF valid", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"emoji valid", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"U+2028", "a\xe2\x80\xa8" "b", "a\\u2028b"},
    {"U+2029", "\xe2\x80\xa9", "\\u2029"},
    {"U+2027 raw", "\xe2\x80\xa7", "\xe2\x80\xa7"},
    {"U+202F raw", "\xe2\x80\xaf", "\xe2\x80\xaf"},
    {"Thai raw", kThai, kThai},
    {"mixed", "\"x\"\n\xff<\xe2\x80\xa8>", "\\\"x\\\"\\n\\ufffd<\\u2028>"},
};

TEST(JsonStringTest, Escaping) {
  for (const EscapeCase& c : kEscapeCases) {
    // Text already in the string shows that the function appends and does not overwrite.
    std::string out = "prefix:";
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "prefix:\"" + std::string(c.want) + "\"") << c.name;
  }
}

TEST(JsonStringTest, EveryControlByteIsEscaped) {
  for (int b = 0; b < 0x20; ++b) {
    const char in = static_cast<char>(b);
    std::string out;
    // The length is given because the first byte tried is zero, which would make an empty C
    // string.
    AppendJsonString(out, std::string_view(&in, 1));
    EXPECT_GE(out.size(), 4u) << b;
    EXPECT_EQ(out.substr(0, 2), "\"\\") << b;
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise compare as
    // negative.
    for (char ch : out) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << b;
  }
}

TEST(JsonWriterTest, CommasAndNesting) {
  std::string out;
  // The writer puts its text into out, so the calls below must follow JSON's own order: a key
  // before each value in an object, and an End for each Begin.
  JsonWriter w(out);
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("b");
  w.BeginArray();
  w.Int(-2);
  w.Bool(true);
  w.Bool(false);
  w.Null();
  // Empty containers in the middle of an array check that opening one adds the comma before it,
  // and that closing one counts as an element, so the next value gets its comma.
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.String("s");
  w.EndArray();
  w.Key("k\"ey");
  w.BeginObject();
  w.Key("x");
  // The smallest value has no positive counterpart in int64_t, so a writer that negated it before
  // printing the digits would overflow.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Key("y");
  w.Int(std::numeric_limits<int64_t>::max());
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(out,
            R"({"a":1,"b":[-2,true,false,null,{},[],"s"],"k\"ey":)"
            R"({"x":-9223372036854775808,"y":9223372036854775807}})");
}

TEST(ResponseHeaderTest, SetReplacesWithoutRegardToCase) {
  front::Response w;
  // A field that is absent gives a null pointer, not an empty string, so the tests check for null
  // before they read a value that may be missing.
  EXPECT_EQ(w.Get("Content-Type"), nullptr);
  w.Set("Access-Control-Allow-Origin", "*");
  w.Set("content-type", "text/plain");
  w.Set("CONTENT-TYPE", "text/html");
  ASSERT_EQ(w.headers.size(), 2u);
  ASSERT_NE(w.Get("Content-Type"), nullptr);
  EXPECT_EQ(*w.Get("Content-Type"), "text/html");
  EXPECT_EQ(*w.Get("access-control-allow-origin"), "*");
  // Names must match in full; a name that is a prefix of a stored one finds nothing.
  EXPECT_EQ(w.Get("Content-Typ"), nullptr);

  // Duplicates added behind Set's back collapse into the one value.
  w.headers.emplace_back("Content-type", "x");
  // The list holds three fields at this point, two of them content types in different spellings;
  // Set leaves one with the new value.
  w.Set("Content-Type", "y");
  ASSERT_EQ(w.headers.size(), 2u);
  EXPECT_EQ(*w.Get("content-type"), "y");

  // A cleared list starts empty whatever it held; fields reused from before
  // carry nothing over, and the fields kept keep their wire order.
  w.headers.clear();
  EXPECT_EQ(w.headers.size(), 0u);
  EXPECT_EQ(w.Get("Content-Type"), nullptr);
  w.Set("X-A", "1");
  w.headers.emplace_back("X-B", "2");
  w.headers.emplace_back("x-a", "3");
  w.headers.emplace_back("X-C", "4");
  w.headers.emplace_back("X-A", "5");
  // Three of the five fields match here. The first keeps its place and its spelling "X-A" and
  // takes the value "6"; the two later ones go, and X-B and X-C stay in order.
  w.Set("x-A", "6");
  std::vector<std::pair<std::string, std::string>> got(w.headers.begin(), w.headers.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"X-A", "6"}, {"X-B", "2"}, {"X-C", "4"}}));
}

// Data referenced by the envelope cases; it must outlive each call.
const std::vector<reports::CaseReportRow> kNoRows;
// One row with every field at its default, which must still be written in full: an id of 0 and
// empty texts.
const std::vector<reports::CaseReportRow> kEmptyTextRow = {reports::CaseReportRow{}};
// The first id is 2^53 + 1, which a double cannot hold, so a detour through floating point would
// change its last digit. The second row has a negative id and text that needs escaping.
const std::vector<reports::CaseReportRow> kTwoRows = {
    {9007199254740993, "C-1", "2024-05-01 13:45:07", "completed", "TOW",
     "\xE0\xB8\xAA\xE0\xB8\xA1", "0812345678", "1\xE0\xB8\x81\xE0\xB8\x82 1234",
     "P/1"},
    {-1, "q\"", "", "pending", "", "", "", "", "a\nb"},
};
const reports::CaseSummary kSummary = {10, 4, 3, 3};
// A const object without an initializer compiles because the type gives its own members their
// values; the "summary of zeros" case expects them to be 0.
const reports::CaseSummary kZeroSummary;
const std::string kTime = "2024-05-01 13:45:07";

struct EnvelopeCase {
  const char* name;
  // Called by the test, not while the table is built, so the objects it points to are read at that
  // time.
  std::function<void(front::Response&)> write;
  unsigned status;
  std::string body;
};

// An envelope is one object whose keys are the extras plus "message" and "ok", sorted together. An
// extra with one of those two names takes its place, even with another type, and of two extras
// with the same key the later wins. The body ends in a line feed.
const EnvelopeCase kEnvelopeCases[] = {
    {"error 400 without extra",
     [](front::Response& w) { reports::Failure(w, 400, "page must be integer"); }, 400,
     "{\"message\":\"page must be integer\",\"ok\":false}\n"},
    {"success without extra", [](front::Response& w) { reports::Success(w, "ok", {}); }, 200,
     "{\"message\":\"ok\",\"ok\":true}\n"},
    {"health", [](front::Response& w) { reports::Success(w, "ok", {{"time", kTime}}); }, 200,
     "{\"message\":\"ok\",\"ok\":true,\"time\":\"2024-05-01 13:45:07\"}\n"},
    {"extra ok text replaces the boolean",
     [](front::Response& w) { reports::Success(w, "m", {{"ok", "yes"}}); }, 200,
     "{\"message\":\"m\",\"ok\":\"yes\"}\n"},
    {"extra message replaces the message",
     [](front::Response& w) { reports::Failure(w, 400, "a", {{"message", int64_t{5}}}); }, 400,
     "{\"message\":5,\"ok\":false}\n"},
    {"later extra of the same key wins",
     [](front::Response& w) { reports::Success(w, "m", {{"k", "1"}, {"k", "2"}}); }, 200,
     "{\"k\":\"2\",\"message\":\"m\",\"ok\":true}\n"},
    {"internal failure",
     [](front::Response& w) { reports::Failure(w, 500, kThai, {{"error", "count cases: boom"}}); },
     500,
     "{\"error\":\"count cases: boom\",\"message\":\"" + std::string(kThai) +
         "\",\"ok\":false}\n"},
    {"list with an all-empty row",
     [](front::Response& w) {
       // The extras are given as total, page, limit, rows and come out sorted. Sorting stops at
       // the top level: the nine keys of a row keep their own fixed order.
       reports::Success(w, "success",
               {{"total", int64_t{1}}, {"page", int64_t{1}},
                {"limit", int64_t{20}}, {"rows", &kEmptyTextRow}});
     },
     200,
     R"({"limit":20,"message":"success","ok":true,"page":1,"rows":[)"
     R"({"case_id":0,"case_no":"","reported_at":"","status":"",)"
     R"("case_service_code":"","customer_name":"","customer_phone":"",)"
     R"("vehicle_label":"","partner_ref":""}],"total":1})"
     "\n"},
    {"list with two rows",
     [](front::Response& w) {
       // The total is written as given and not counted from the list: 42 stands beside two rows.
       reports::Success(w, "success",
               {{"total", int64_t{42}}, {"page", int64_t{3}},
                {"limit", int64_t{2}}, {"rows", &kTwoRows}});
     },
     200,
     R"({"limit":2,"message":"success","ok":true,"page":3,"rows":[)"
     R"({"case_id":9007199254740993,"case_no":"C-1",)"
     R"("reported_at":"2024-05-01 13:45:07","status":"completed",)"
     R"("case_service_code":"TOW","customer_name":")"
     "\xE0\xB8\xAA\xE0\xB8\xA1"
     R"(","customer_phone":"0812345678","vehicle_label":")"
     "1\xE0\xB8\x81\xE0\xB8\x82 1234"
     R"(","partner_ref":"P/1"},)"
     R"({"case_id":-1,"case_no":"q\"","reported_at":"","status":"pending",)"
     R"("case_service_code":"","customer_name":"","customer_phone":"",)"
     R"("vehicle_label":"","partner_ref":"a\nb"}],"total":42})"
     "\n"},
    {"list without rows",
     [](front::Response& w) {
       // An empty list is written as [], unlike the null pointer of the next case, which becomes
       // null.
       reports::Success(w, "success",
               {{"total", int64_t{0}}, {"page", int64_t{1}},
                {"limit", int64_t{20}}, {"rows", &kNoRows}});
     },
     200,
     R"({"limit":20,"message":"success","ok":true,"page":1,"rows":[],"total":0})"
     "\n"},
    {"null list",
     [](front::Response& w) {
       // The cast gives the null the list's pointer type, so this goes the way of a list; a bare
       // nullptr is a different kind of value and is covered further down.
       reports::Success(w, "m",
               {{"rows", static_cast<const std::vector<reports::CaseReportRow>*>(nullptr)}});
     },
     200, "{\"message\":\"m\",\"ok\":true,\"rows\":null}\n"},
    {"summary in field order",
     [](front::Response& w) { reports::Success(w, "success", {{"data", &kSummary}}); }, 200,
     R"({"data":{"total_cases":10,"completed_cases":4,"canceled_cases":3,)"
     R"("pending_cases":3},"message":"success","ok":true})"
     "\n"},
    {"summary of zeros",
     [](front::Response& w) { reports::Success(w, "success", {{"data", &kZeroSummary}}); }, 200,
     R"({"data":{"total_cases":0,"completed_cases":0,"canceled_cases":0,)"
     R"("pending_cases":0},"message":"success","ok":true})"
     "\n"},
    {"null summary and null value",
     [](front::Response& w) {
       // Two ways to reach null: a summary pointer that points to nothing, and the plain null
       // value.
       reports::Success(w, "m", {{"data", static_cast<const reports::CaseSummary*>(nullptr)},
                        {"n", nullptr}});
     },
     200, "{\"data\":null,\"message\":\"m\",\"n\":null,\"ok\":true}\n"},
    {"integer extremes",
     [](front::Response& w) {
       reports::Success(w, "m", {{"max", std::numeric_limits<int64_t>::max()},
                        {"min", std::numeric_limits<int64_t>::min()}});
     },
     200,
     "{\"max\":9223372036854775807,\"message\":\"m\","
     "\"min\":-9223372036854775808,\"ok\":true}\n"},
    {"keys sorted as unsigned bytes, prefix first",
     [](front::Response& w) {
       // The empty key comes first, and "o" precedes "ok", which precedes "okay". The two-byte key
       // starts with 0xC3 and belongs last; compared as signed char it would be negative and land
       // before "A".
       reports::Success(w, "m", {{"\xc3\xa9", int64_t{1}}, {"z", int64_t{2}},
                        {"okay", int64_t{3}}, {"o", int64_t{4}},
                        {"A", int64_t{5}}, {"", int64_t{6}}});
     },
     200,
     "{\"\":6,\"A\":5,\"message\":\"m\",\"o\":4,\"ok\":true,\"okay\":3,"
     "\"z\":2,\"\xc3\xa9\":1}\n"},
    {"message escaping",
     [](front::Response& w) { reports::Failure(w, 400, "<a&b>\n\x1f\xff/"); }, 400,
     "{\"message\":\"<a&b>\\n\\u001f\\ufffd/\",\"ok\":false}\n"},
    {"bool extra",
     [](front::Response& w) { reports::Success(w, "m", {{"flag", false}}); }, 200,
     "{\"flag\":false,\"message\":\"m\",\"ok\":true}\n"},
};

TEST(EnvelopeTest, Bodies) {
  for (const EnvelopeCase& c : kEnvelopeCases) {
    front::Response w;
    c.write(w);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    const std::string* type = w.Get("Content-Type");
    // A missing header is reported as "(none)" instead of being read through a null pointer.
    EXPECT_EQ(type ? *type : "(none)", "application/json; charset=utf-8") << c.name;
  }
}

TEST(EnvelopeTest, ReplacesContentTypeStatusAndBodyKeepsOtherHeaders) {
  front::Response w;
  // Starts from a response that already has a status, a body and headers, with the content type
  // under another spelling. The count of three below shows that this field was replaced and not
  // added a second time.
  w.status = 404;
  w.body = "stale body";
  w.Set("Access-Control-Allow-Origin", "*");
  w.Set("content-type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  reports::Success(w, "ok");
  EXPECT_EQ(w.status, 200u);
  EXPECT_EQ(w.body, "{\"message\":\"ok\",\"ok\":true}\n");
  ASSERT_EQ(w.headers.size(), 3u);
  EXPECT_EQ(*w.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(*w.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(*w.Get("X-Content-Type-Options"), "nosniff");
}

TEST(EnvelopeTest, EveryMemberIsWrittenInKeyOrderReplacingTheStaleBody) {
  front::Response w;
  w.body = "stale";
  // Eight extras out of order, with "a" given twice: nine members must come out, and "a" must hold
  // the later value 8, not 1.
  reports::Failure(w, 500, "m",
          {{"g", int64_t{7}}, {"a", int64_t{1}}, {"f", int64_t{6}}, {"b", int64_t{2}},
           {"e", int64_t{5}}, {"c", int64_t{3}}, {"d", int64_t{4}}, {"a", int64_t{8}}});
  EXPECT_EQ(w.status, 500u);
  EXPECT_EQ(*w.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body,
            "{\"a\":8,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6,\"g\":7,"
            "\"message\":\"m\",\"ok\":false}\n");
}

TEST(EnvelopeTest, LargeListBodiesAreExactlyTheirRows) {
  // Many rows, their text partly in need of escapes, come out whole and in
  // order.
  std::vector<reports::CaseReportRow> rows;
  // Text built in the loop is copied here before a row takes it, since the temporaries end with
  // their statement. The arena lasts for the whole test because rows from earlier rounds are
  // written again in later bodies.
  TextArena texts;
  // Grows by one row per round, so at each check it is the expected text of all the rows so far.
  std::string want_rows;
  for (int n = 1; n <= 300; ++n) {
    reports::CaseReportRow r;
    r.case_id = n;
    r.case_no = texts.Copy("CASE-" + std::to_string(n));
    // From 0 to 22 whole characters. The cut never falls inside one, so the expected text can use
    // the name unescaped.
    r.customer_name = kThai.substr(0, (n % 23) * 3);
    r.partner_ref = texts.Copy(std::string(n % 7, '"'));
    if (n > 1) want_rows += ',';
    want_rows += R"({"case_id":)" + std::to_string(n) + R"(,"case_no":"CASE-)" +
                 std::to_string(n) +
                 R"(","reported_at":"","status":"","case_service_code":"",)"
                 R"("customer_name":")" + std::string(r.customer_name) +
                 R"(","customer_phone":"","vehicle_label":"","partner_ref":")";
    // Each of the n % 7 quotes becomes a backslash and a quote: n = 10 stores three quotes and
    // expects six bytes.
    for (int q = 0; q < n % 7; ++q) want_rows += "\\\"";
    want_rows += "\"}";
    rows.push_back(std::move(r));
    // Bodies are compared at 1 row and then at every 50th, seven times in all; the single row is
    // the case without a comma.
    if (n % 50 != 0 && n != 1) continue;
    front::Response w;
    // The limit is merely echoed: it stays 200 while the list grows to 300 rows, and none may be
    // cut off.
    reports::Success(w, "success",
            {{"total", int64_t{n}}, {"page", int64_t{1}},
             {"limit", int64_t{200}}, {"rows", &rows}});
    EXPECT_EQ(w.body, R"({"limit":200,"message":"success","ok":true,"page":1,"rows":[)" +
                          want_rows + R"(],"total":)" + std::to_string(n) + "}\n")
        << n << " rows";
  }
}

}  // namespace
}  // namespace tarvelin::response
