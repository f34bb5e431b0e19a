#pragma once
// Reads one request head and skips its body, keeping only what the server
// needs: method, target, version, keep-alive, the body's framing, the
// caller's request id and Authorization field. Nothing else is stored per
// header field, so a header costs its own bytes in the read buffer and
// nothing more, whatever its shape.
//
// Framing is checked strictly, so that no body can be read as a further
// request: a Transfer-Encoding must name codings and end in one "chunked"
// (400 otherwise, 501 for a coding the server does not know), and
// Content-Length must be one plain number (a list or a repeated field gets
// 400).
//
// One parser serves one request; the session that owns it calls it from its
// strand only.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "front/request_id.h"

namespace tarvelin::front {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Header fields accepted at most; more are refused with 431.
  static constexpr size_t kMaxFields = 512;

  RequestParser();

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }
  // True when the request carried Transfer-Encoding (an HTTP/1.0 request
  // that does is answered and then the connection closes).
  bool has_transfer_encoding() const { return transfer_encoding_fields_ > 0; }
  // The first X-Request-Id field's value when it is sane (request_id.h),
  // else empty: a later field of that name is not looked at.
  std::string_view request_id() const { return std::string_view(request_id_, request_id_size_); }
  // The first Authorization field's value, and how many such fields came
  // (a second one makes the credentials ambiguous; only the first is kept).
  std::string_view authorization() const { return authorization_; }
  unsigned authorization_fields() const { return authorization_fields_; }

  // The status that answers a head that failed to parse with `ec`, or 0
  // when nothing is owed (the client left or went quiet).
  unsigned RefusalStatus(const boost::beast::error_code& ec) const;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  void on_request_impl(verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  // Notes the codings of one Transfer-Encoding field, in order.
  void AddTransferCodings(std::string_view list);

  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  size_t fields_ = 0;
  size_t content_lengths_ = 0;
  bool content_length_list_ = false;
  size_t transfer_encoding_fields_ = 0;
  size_t transfer_codings_ = 0;
  size_t chunked_ = 0;  // "chunked" codings seen
  bool last_is_chunked_ = false;
  bool unknown_coding_ = false;
  bool not_implemented_ = false;  // refused for an unknown coding
  bool request_id_seen_ = false;
  char request_id_[kMaxRequestId];
  size_t request_id_size_ = 0;
  std::string authorization_;
  unsigned authorization_fields_ = 0;
};

}  // namespace tarvelin::front
