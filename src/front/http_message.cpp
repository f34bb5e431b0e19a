#include "front/http_message.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <utility>

namespace tarvelin::front {

// Header names compare without regard to ASCII case, as on the wire.
using boost::beast::iequals;

void HeaderList::emplace_back(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[size_++];
  f.first.assign(name);
  f.second.assign(value);
}

void Response::Set(std::string_view name, std::string_view value) {
  auto same = [name](const HeaderList::Field& h) { return iequals(h.first, name); };
  auto it = std::find_if(headers.begin(), headers.end(), same);
  if (it == headers.end()) {
    headers.emplace_back(name, value);
    return;
  }
  it->second.assign(value);
  // Drop any later duplicates so the header holds exactly one value. The
  // fields kept keep their order; the dropped ones' storage moves behind the
  // end for reuse.
  auto kept_end = it + 1;
  for (auto j = it + 1; j != headers.end(); ++j) {
    if (same(*j)) continue;
    if (j != kept_end) std::swap(*kept_end, *j);
    ++kept_end;
  }
  headers.truncate(kept_end);
}

namespace {

// Storage an answer keeps for the next one: enough for ordinary headers and
// a small body; a list page of hundreds of rows is allocated afresh.
constexpr size_t kKeptFields = 16;
constexpr size_t kKeptFieldBytes = 256;
constexpr size_t kKeptBodyBytes = 4096;

void ReleaseIfAbove(std::string& s, size_t keep) {
  if (s.capacity() > keep) std::string().swap(s);
  s.clear();
}

}  // namespace

void HeaderList::Release() {
  size_ = 0;
  if (fields_.size() > kKeptFields) {
    fields_.erase(fields_.begin() + kKeptFields, fields_.end());
    fields_.shrink_to_fit();
  }
  for (Field& f : fields_) {
    ReleaseIfAbove(f.first, kKeptFieldBytes);
    ReleaseIfAbove(f.second, kKeptFieldBytes);
  }
}

void Response::Release() {
  status = 200;
  headers.Release();
  ReleaseIfAbove(body, kKeptBodyBytes);
  log.wanted = false;
  ReleaseIfAbove(log.cause, kKeptFieldBytes);
}

const std::string* Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return &h.second;
  }
  return nullptr;
}

}  // namespace tarvelin::front
