#include "front/http_message.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace tarvelin {

// Header names compare without regard to ASCII case, as on the wire.
using boost::beast::iequals;

void Response::Set(std::string_view name, std::string_view value) {
  auto same = [name](const std::pair<std::string, std::string>& h) {
    return iequals(h.first, name);
  };
  auto it = std::find_if(headers.begin(), headers.end(), same);
  if (it == headers.end()) {
    headers.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second.assign(value);
  // Drop any later duplicates so the header holds exactly one value.
  headers.erase(std::remove_if(it + 1, headers.end(), same), headers.end());
}

const std::string* Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return &h.second;
  }
  return nullptr;
}

}  // namespace tarvelin
