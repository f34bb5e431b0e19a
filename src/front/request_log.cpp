#include "front/request_log.h"

#include <arpa/inet.h>

#include "shared/decimal.h"
#include "shared/json_writer.h"
#include "shared/log.h"
#include "shared/log_text.h"

namespace tarvelin::front {

namespace {

// Client text escaped and capped as the text format shows it, as a JSON
// string. The escaped form is built in one buffer per thread.
void AppendClientText(std::string& out, std::string_view text, size_t limit) {
  thread_local std::string escaped;
  escaped.clear();
  log::AppendEscaped(escaped, text, limit);
  AppendJsonString(out, escaped);
}

// Milliseconds with three decimals: microseconds, which is as fine as a
// request's time means anything.
void AppendMilliseconds(std::string& out, std::chrono::nanoseconds d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  AppendDecimal(out, us / 1000);
  const long long frac = us % 1000;
  const char digits[4] = {'.', static_cast<char>('0' + frac / 100),
                          static_cast<char>('0' + frac / 10 % 10),
                          static_cast<char>('0' + frac % 10)};
  out.append(digits, sizeof(digits));
}

// "127.0.0.1:50312", "[::1]:50312"; an IPv4 client of the dual-stack
// listener shows as IPv4.
void AppendEndpoint(std::string& out, const boost::asio::ip::tcp::endpoint& ep) {
  namespace ip = boost::asio::ip;
  ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  char text[INET6_ADDRSTRLEN] = "";
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    ::inet_ntop(AF_INET, bytes.data(), text, sizeof(text));
    out.append(text);
  } else {
    const auto bytes = a.to_v6().to_bytes();
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
    out.append("[").append(text).append("]");
  }
  out.push_back(':');
  AppendDecimal(out, ep.port());
}

}  // namespace

void AppendRequestLine(std::string& out, const RequestLine& line) {
  out.append("{\"time\":\"");
  log::AppendRfc3339(out, line.time);
  out.append("\",\"method\":");
  AppendClientText(out, line.method, kLoggedMethodBytes);
  out.append(",\"path\":");
  AppendClientText(out, line.path, kLoggedPathBytes);
  if (line.ending == Ending::kAnswered) {
    out.append(",\"status\":");
    AppendDecimal(out, line.status);
  } else {
    out.append(",\"outcome\":\"").append(kCutOffNames[CutOffIndex(line.ending)]).append("\"");
  }
  out.append(",\"duration_ms\":");
  AppendMilliseconds(out, line.duration);
  out.append(",\"bytes\":");
  AppendDecimal(out, line.bytes);
  out.append(",\"client\":\"");
  if (line.client != nullptr) AppendEndpoint(out, *line.client);
  out.append("\",\"request_id\":");
  AppendJsonString(out, line.request_id);
  if (!line.cause.empty()) {
    out.append(",\"cause\":");
    AppendClientText(out, line.cause, kLoggedCauseBytes);
  }
  out.push_back('}');
}

}  // namespace tarvelin::front
