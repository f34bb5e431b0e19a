#include "front/http_message.h"

#include <algorithm>

namespace tarvelin {

namespace {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Header names compare without regard to ASCII case, as on the wire.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

void Response::Set(std::string_view name, std::string_view value) {
  auto same = [name](const std::pair<std::string, std::string>& h) {
    return EqualFoldAscii(h.first, name);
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
    if (EqualFoldAscii(h.first, name)) return &h.second;
  }
  return nullptr;
}

}  // namespace tarvelin
