// Request ids: which of a caller's X-Request-Id values are taken as they
// are, how the parser finds the field among the others, and the ids the
// service makes, unique across threads.

#include "front/request_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "front/request_parser.h"

namespace tarvelin::front {
namespace {

TEST(RequestIdTest, OnlySaneTokensAreTaken) {
  const std::pair<std::string, bool> cases[] = {
      {"trace-42", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"a.b_c:d-E", true},
      {"x", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"two words", false},
      {"quote\"", false},
      {"new\nline", false},
      {"semi;colon", false},
      {"slash/", false},
      {"\xe0\xb8\xaa", false},
  };
  for (const auto& [id, sane] : cases) EXPECT_EQ(SaneRequestId(id), sane) << id;
}

// The id the parser keeps for a head.
std::string IdOf(const std::string& fields) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
  RequestParser parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_header_done());
  return std::string(parser.request_id());
}

TEST(RequestIdTest, TheParserKeepsTheFirstFieldWhenSane) {
  EXPECT_EQ(IdOf(""), "");
  EXPECT_EQ(IdOf("X-Request-Id: trace-42\r\n"), "trace-42");
  EXPECT_EQ(IdOf("x-request-id:   trace-42  \r\n"), "trace-42");
  EXPECT_EQ(IdOf("X-Request-Id: two words\r\n"), "");
  // The first field decides, a later one is not looked at.
  EXPECT_EQ(IdOf("X-Request-Id: first\r\nX-Request-Id: second\r\n"), "first");
  EXPECT_EQ(IdOf("X-Request-Id: not sane!\r\nX-Request-Id: second\r\n"), "");
  EXPECT_EQ(IdOf("X-Request-Ids: no\r\nX-Correlation-Id: no\r\n"), "");
  EXPECT_EQ(IdOf("X-Request-Id: " + std::string(65, 'a') + "\r\n"), "");
}

TEST(RequestIdTest, MadeIdsAreSaneAndUniqueAcrossThreads) {
  RequestIds ids(0x0123456789abcdefULL);
  std::string one;
  ids.Next(one);
  EXPECT_EQ(one, "0123456789abcdef-0");
  ids.Next(one);
  EXPECT_EQ(one, "0123456789abcdef-1");

  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, &out = made[t]] {
      std::string id;
      for (int i = 0; i < kEach; ++i) {
        ids.Next(id);
        out.push_back(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : made) {
    for (const std::string& id : v) {
      EXPECT_TRUE(SaneRequestId(id)) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  // Two processes draw two keys, so their ids differ.
  std::string a, b;
  RequestIds(1).Next(a);
  RequestIds(2).Next(b);
  EXPECT_NE(a, b);
  std::string process;
  ProcessRequestIds().Next(process);
  EXPECT_TRUE(std::regex_match(process, std::regex("^[0-9a-f]{16}-[0-9a-f]+$"))) << process;
}

}  // namespace
}  // namespace tarvelin::front
