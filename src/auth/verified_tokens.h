#pragma once
// The tokens one thread verified lately and what each grants, so that a
// front end sending the same token request after request pays for its
// signature once per event loop rather than each time: libjwt reads the
// PEM key anew for every signature it checks. An entry is a whole token
// text tied to the verifier that checked it; its times are judged again at
// every use. 64 entries a thread, tokens of at most 4 KiB, the oldest
// entry replaced first; a longer token is verified every time.
//
// Only its own thread touches a VerifiedTokens (ForThisThread): no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::auth {

// What a verified token grants, and when.
struct Grant {
  int64_t expires = 0;                                       // exp, seconds since the epoch
  int64_t not_before = std::numeric_limits<int64_t>::min();  // nbf, or none
  std::vector<int64_t> partners;  // the partner claim's ids; empty without it
};

class VerifiedTokens {
 public:
  static constexpr size_t kEntries = 64;
  static constexpr size_t kMaxTokenBytes = 4 << 10;

  static VerifiedTokens& ForThisThread();

  // The grant that verifier `verifier` found for exactly this token, or
  // null.
  const Grant* Find(uint64_t verifier, std::string_view token) const;
  // Keeps the grant; returns the kept copy, or `grant` itself when the
  // token is too long to keep.
  const Grant& Add(uint64_t verifier, std::string_view token, const Grant& grant);

 private:
  struct Entry {
    uint64_t verifier = 0;  // 0: empty
    size_t hash = 0;
    std::string token;
    Grant grant;
  };

  std::array<Entry, kEntries> entries_;
  size_t next_ = 0;  // the entry to replace next
};

}  // namespace tarvelin::auth
