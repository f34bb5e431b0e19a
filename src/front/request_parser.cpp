#include "front/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace tarvelin::front {

namespace http = boost::beast::http;

namespace {

// Transfer codings of the HTTP registry. The server decodes none of them,
// but only an unknown one is "not implemented": a known one that is not
// followed by "chunked" leaves the body's length unknown, a bad request.
bool KnownCoding(std::string_view c) {
  for (std::string_view known :
       {"chunked", "gzip", "x-gzip", "deflate", "compress", "x-compress", "identity"}) {
    if (boost::beast::iequals(c, known)) return true;
  }
  return false;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RequestParser::RequestParser() {
  // The body is never kept, only skipped, so no body limit applies here; the
  // session bounds how much it is willing to skip.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(verb, string_view method, string_view target, int version,
                                    error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;  // a request parser never sees a status line
}

void RequestParser::on_field_impl(field name, string_view name_string, string_view value,
                                  error_code& ec) {
  if (++fields_ > kMaxFields) {
    ec = http::error::header_limit;
    return;
  }
  // A name the parser does not know is compared only while no X-Request-Id
  // has come.
  if (name == field::unknown && !request_id_seen_ &&
      boost::beast::iequals(name_string, "X-Request-Id")) {
    request_id_seen_ = true;
    const std::string_view id(value.data(), value.size());
    if (SaneRequestId(id)) request_id_size_ = id.copy(request_id_, sizeof(request_id_));
    return;
  }
  if (name == field::authorization) {
    // The session holds twice the head's bytes for the request, copies
    // like this one included.
    if (authorization_fields_++ == 0) authorization_.assign(value.data(), value.size());
    return;
  }
  if (name == field::content_length) {
    ++content_lengths_;
    if (value.find(',') != string_view::npos) content_length_list_ = true;
    if (content_lengths_ > 1 || content_length_list_) ec = http::error::bad_content_length;
    return;
  }
  if (name == field::transfer_encoding) {
    ++transfer_encoding_fields_;
    AddTransferCodings(std::string_view(value.data(), value.size()));
  }
}

void RequestParser::AddTransferCodings(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view coding = TrimOws(list.substr(0, comma));
    list.remove_prefix(comma == list.size() ? comma : comma + 1);
    if (coding.empty()) continue;
    ++transfer_codings_;
    // "chunked" takes no parameters; another coding's parameters do not
    // change what it is.
    const size_t semi = coding.find(';');
    const bool has_params = semi != std::string_view::npos;
    const std::string_view name = TrimOws(coding.substr(0, semi));
    last_is_chunked_ = boost::beast::iequals(name, "chunked") && !has_params;
    if (boost::beast::iequals(name, "chunked")) ++chunked_;
    if (!KnownCoding(name)) unknown_coding_ = true;
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  if (transfer_encoding_fields_ == 0) return;
  // A field without a coding ("Transfer-Encoding: ," or empty) is no
  // framing at all: refused, not read as absent (RFC 9112, 6.3).
  if (transfer_codings_ == 0) {
    ec = http::error::bad_transfer_encoding;
    return;
  }
  if (unknown_coding_) {
    not_implemented_ = true;
    ec = http::error::bad_transfer_encoding;
    return;
  }
  if (!last_is_chunked_ || chunked_ != 1) ec = http::error::bad_transfer_encoding;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  return body.size();  // skipped
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  return body.size();  // skipped
}

void RequestParser::on_finish_impl(error_code&) {}

unsigned RequestParser::RefusalStatus(const error_code& ec) const {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (not_implemented_) return 501;
  // The client leaving, or a socket or timer failure, is owed nothing.
  if (ec.category() != make_error_code(http::error::bad_method).category()) return 0;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  return 400;
}

}  // namespace tarvelin::front
