// The input is taken as the bytes a client sends, handed to the request
// parser in pieces whose sizes the first input byte picks, as reads would.
// Whatever the bytes, the parser must stop within the input, refuse with
// one of the server's statuses, and accept a head only when its framing is
// plain: at most one Content-Length holding one number, and Transfer-Encoding
// only when it names codings that end in the one "chunked". Nothing the head claims may
// let the parser take more bytes than the input holds.

#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "reference.h"
#include "front/request_parser.h"

namespace tarvelin::fuzz {
namespace {

namespace http = boost::beast::http;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What an accepted head must look like, read straight off its text: the
// values of the framing fields, in order.
struct Framing {
  std::vector<std::string> content_lengths;
  std::vector<std::string> codings;  // every Transfer-Encoding element
  bool transfer_encoding = false;    // a Transfer-Encoding field, coding or not
  bool folded = false;               // a continuation line: not checked
};

Framing ReadFraming(std::string_view head) {
  Framing f;
  std::vector<std::string_view> lines = Split(head, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') f.folded = true;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (name == "content-length") f.content_lengths.emplace_back(value);
    if (name == "transfer-encoding") {
      f.transfer_encoding = true;
      for (std::string_view coding : Split(value, ',')) {
        coding = Trim(coding);
        if (!coding.empty()) f.codings.push_back(Lower(coding));
      }
    }
  }
  return f;
}

void CheckAcceptedHead(const front::RequestParser& parser, std::string_view head) {
  FUZZ_CHECK(!parser.method().empty(), "empty method accepted from " + Show(head));
  FUZZ_CHECK(!parser.target().empty(), "empty target accepted from " + Show(head));
  FUZZ_CHECK(parser.version() == 10 || parser.version() == 11,
             "version " + std::to_string(parser.version()) + " from " + Show(head));
  const Framing f = ReadFraming(head);
  if (f.folded) return;
  FUZZ_CHECK(f.content_lengths.size() <= 1, "repeated Content-Length accepted: " + Show(head));
  if (!f.content_lengths.empty()) {
    FUZZ_CHECK(f.content_lengths[0].find(',') == std::string::npos,
               "Content-Length list accepted: " + Show(head));
  }
  FUZZ_CHECK(parser.has_transfer_encoding() == f.transfer_encoding,
             "Transfer-Encoding seen wrongly in " + Show(head));
  FUZZ_CHECK(!f.transfer_encoding || !f.codings.empty(),
             "Transfer-Encoding without a coding accepted: " + Show(head));
  if (!f.codings.empty()) {
    size_t chunked = 0;
    for (const std::string& c : f.codings) chunked += c == "chunked";
    FUZZ_CHECK(f.codings.back() == "chunked" && chunked == 1,
               "codings not ending in one chunked accepted: " + Show(head));
    FUZZ_CHECK(f.content_lengths.empty(),
               "Content-Length beside Transfer-Encoding accepted: " + Show(head));
  }
}

}  // namespace
}  // namespace tarvelin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelin;
  using namespace tarvelin::fuzz;
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  front::RequestParser parser;
  parser.header_limit(8192);
  // Bytes handed over but not yet taken stay in front, as in a read buffer.
  std::string buffer;
  size_t fed = 0;
  size_t taken = 0;
  boost::beast::error_code ec;
  bool header_checked = false;
  while (!parser.is_done()) {
    if (fed < input.size()) {
      const size_t n = std::min(piece, input.size() - fed);
      buffer.append(input.substr(fed, n));
      fed += n;
    }
    const size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
    FUZZ_CHECK(used <= buffer.size(), "took more than it was given");
    buffer.erase(0, used);
    taken += used;
    if (ec == http::error::need_more) {
      if (fed == input.size()) break;  // the client stopped sending
      ec = {};
      continue;
    }
    if (ec) {
      const unsigned status = parser.RefusalStatus(ec);
      FUZZ_CHECK(status == 400 || status == 431 || status == 501,
                 "refused with status " + std::to_string(status) + " (" + ec.message() +
                     ") for " + Show(input));
      return 0;
    }
    if (parser.is_header_done() && !header_checked) {
      header_checked = true;
      CheckAcceptedHead(parser, input.substr(0, taken));
      parser.eager(true);
    }
    if (used == 0 && fed == input.size()) break;
  }
  FUZZ_CHECK(taken <= input.size(), "took more bytes than were sent");
  return 0;
}
