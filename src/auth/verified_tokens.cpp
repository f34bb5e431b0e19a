/*
 * Keeps a ring of grants for each thread: Add overwrites the entry at next_ and steps it round,
 * while Find scans the whole ring. What both hand out may point into the ring, so it holds only
 * until a later Add reuses that entry.
 */
#include "auth/verified_tokens.h"

#include <functional>

namespace tarvelin::auth {

VerifiedTokens& VerifiedTokens::ForThisThread() {
  thread_local VerifiedTokens tokens;
  return tokens;
}

const Grant* VerifiedTokens::Find(uint64_t verifier, std::string_view token) const {
  if (token.size() > kMaxTokenBytes) return nullptr;
  const size_t hash = std::hash<std::string_view>{}(token);
  for (const Entry& e : entries_) {
    // The hash only spares text comparisons; two tokens may share one, so the full text decides.
    if (e.verifier == verifier && e.hash == hash && e.token == token) return &e.grant;
  }
  return nullptr;
}

const Grant& VerifiedTokens::Add(uint64_t verifier, std::string_view token, const Grant& grant) {
  if (token.size() > kMaxTokenBytes) return grant;
  Entry& e = entries_[next_];
  next_ = (next_ + 1) % kEntries;
  // Assigning keeps the entry's storage: a thread that has filled its
  // entries stops allocating for them.
  e.verifier = verifier;
  e.hash = std::hash<std::string_view>{}(token);
  e.token.assign(token);
  e.grant.expires = grant.expires;
  e.grant.not_before = grant.not_before;
  e.grant.partners.assign(grant.partners.begin(), grant.partners.end());
  return e.grant;
}

}  // namespace tarvelin::auth
