// The json format's lines, written from known values: the request line's
// members and their forms, client bytes escaped into valid JSON, local
// times as RFC 3339 with the zone's offset.

#include "front/request_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "shared/log.h"

namespace tarvelin {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Sets the process's zone for one test and puts the one before it back.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    before_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void Zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> before_;
};

// 2024-05-01 06:45:07.089 UTC, and a whole second later.
const system_clock::time_point kMoment = system_clock::from_time_t(1714545907) + 89ms;

std::string Rfc3339(system_clock::time_point t) {
  std::string out;
  log::AppendRfc3339(out, t);
  return out;
}

TEST_F(ZoneTest, LocalTimesCarryMillisecondsAndTheZonesOffset) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  };
  // Each zone gets a second of its own: a thread keeps one second's text.
  const Case cases[] = {
      {"Asia/Bangkok", kMoment, "2024-05-01T13:45:07.089+07:00"},
      {"UTC", kMoment + 1s, "2024-05-01T06:45:08.089+00:00"},
      {"America/New_York", kMoment + 2s, "2024-05-01T02:45:09.089-04:00"},
      {"Asia/Kolkata", kMoment + 3s + 911ms, "2024-05-01T12:15:11.000+05:30"},
      {"UTC", system_clock::from_time_t(0) - 1ms, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const Case& c : cases) {
    Zone(c.tz);
    EXPECT_EQ(Rfc3339(c.t), c.want) << c.tz;
  }
}

TEST_F(ZoneTest, TheServicesOwnLineIsAnObject) {
  Zone("UTC");
  std::string out;
  log::AppendMessageObject(out, "a \"quoted\"\nline\xff", kMoment + 10s);
  EXPECT_EQ(out,
            "{\"time\":\"2024-05-01T06:45:17.089+00:00\","
            "\"message\":\"a \\\"quoted\\\"\\nline\\ufffd\"}");
}

front::RequestLine Answered() {
  front::RequestLine l;
  l.time = kMoment + 20s;
  l.method = "GET";
  l.path = "/health";
  l.status = 200;
  l.duration = 12345678ns;
  l.bytes = 57;
  l.request_id = "trace-42";
  return l;
}

std::string LineOf(const front::RequestLine& l) {
  std::string out;
  front::AppendRequestLine(out, l);
  return out;
}

TEST_F(ZoneTest, RequestLinesNameEveryMemberInOrder) {
  Zone("UTC");
  const boost::asio::ip::tcp::endpoint v4(boost::asio::ip::make_address("127.0.0.1"), 50312);
  // The dual-stack listener sees IPv4 clients as mapped addresses.
  const boost::asio::ip::tcp::endpoint mapped(boost::asio::ip::make_address("::ffff:10.1.2.3"), 7);
  const boost::asio::ip::tcp::endpoint v6(boost::asio::ip::make_address("2001:db8::1"), 443);
  const std::string time = "\"time\":\"2024-05-01T06:45:27.089+00:00\"";
  front::RequestLine l = Answered();
  l.client = &v4;
  EXPECT_EQ(LineOf(l), "{" + time +
                           ",\"method\":\"GET\",\"path\":\"/health\",\"status\":200,"
                           "\"duration_ms\":12.345,\"bytes\":57,\"client\":\"127.0.0.1:50312\","
                           "\"request_id\":\"trace-42\"}");
  l.client = &mapped;
  l.status = 500;
  l.cause = "count cases: Error 1317 (70100): Query execution was interrupted";
  EXPECT_NE(LineOf(l).find(",\"status\":500,"), std::string::npos) << LineOf(l);
  EXPECT_NE(LineOf(l).find(",\"client\":\"10.1.2.3:7\","), std::string::npos) << LineOf(l);
  EXPECT_NE(LineOf(l).find(",\"cause\":\"count cases: Error 1317 (70100): Query execution was "
                           "interrupted\"}"),
            std::string::npos)
      << LineOf(l);
  l.client = &v6;
  l.ending = front::Ending::kWriteTimeout;
  l.duration = 850ns;
  l.bytes = 0;
  EXPECT_EQ(LineOf(l), "{" + time +
                           ",\"method\":\"GET\",\"path\":\"/health\",\"outcome\":\"write_timeout\","
                           "\"duration_ms\":0.000,\"bytes\":0,\"client\":\"[2001:db8::1]:443\","
                           "\"request_id\":\"trace-42\",\"cause\":\"count cases: Error 1317 "
                           "(70100): Query execution was interrupted\"}");
  l.client = nullptr;
  l.ending = front::Ending::kClientGone;
  EXPECT_NE(LineOf(l).find(",\"outcome\":\"client_gone\","), std::string::npos);
  EXPECT_NE(LineOf(l).find(",\"client\":\"\","), std::string::npos);
}

// Whatever the client sent, the line is one valid JSON object: control
// bytes, quotes and broken UTF-8 come out escaped as the text format shows
// them, then as JSON; a path past its cap is cut as there.
TEST(RequestLineTest, ClientBytesComeOutAsValidJson) {
  struct Case {
    std::string method, path;
    std::string want_method, want_path;  // as JSON text, quotes included
  };
  const Case cases[] = {
      {"GET", "/a\nb", "\"GET\"", "\"/a\\\\nb\""},
      {"GET", "/q\"uote\\n", "\"GET\"", "\"/q\\\"uote\\\\\\\\n\""},
      {"GET", std::string("/nul\0x", 6), "\"GET\"", "\"/nul\\\\x00x\""},
      {"GET", "/bad\xff\xe2\x80\xae", "\"GET\"", "\"/bad\\\\xff\\\\xe2\\\\x80\\\\xae\""},
      {"G\x1b[31mET", "/", "\"G\\\\x1b[31mET\"", "\"/\""},
      {"GET", "/\xe0\xb8\xaa", "\"GET\"", "\"/\xe0\xb8\xaa\""},
      {"GET", "/" + std::string(2048, 'a'), "\"GET\"",
       "\"/" + std::string(2047, 'a') + "\xe2\x80\xa6[truncated 1 byte]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_path);
    front::RequestLine l = Answered();
    l.method = c.method;
    l.path = c.path;
    const std::string line = LineOf(l);
    EXPECT_NE(line.find(",\"method\":" + c.want_method + ",\"path\":" + c.want_path + ","),
              std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace tarvelin
