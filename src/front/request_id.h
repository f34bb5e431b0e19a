#pragma once
// Request ids for the json request log, echoed in the X-Request-Id answer
// header: the caller's own id when it is a sane token, else one the service
// makes. A sane id is 1 to 64 characters of A-Z a-z 0-9 . _ : -, so that it
// can stand in a header and a log line as it is and cannot flood either.
// A made id is a key drawn once per process and a count, as hexadecimal
// ("9f3c27a10b4e55d2-1a"): no system call and no lock per request.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvelin::front {

inline constexpr size_t kMaxRequestId = 64;

// Whether a caller's X-Request-Id value is used as it is.
bool SaneRequestId(std::string_view id);

// Makes ids unique within one key; safe from any thread.
class RequestIds {
 public:
  explicit RequestIds(uint64_t key) : key_(key) {}
  RequestIds(const RequestIds&) = delete;
  RequestIds& operator=(const RequestIds&) = delete;

  // Replaces `out` with the next id.
  void Next(std::string& out);

 private:
  const uint64_t key_;
  std::atomic<uint64_t> next_{0};
};

// The process's ids, with a key drawn from the system at the first call.
RequestIds& ProcessRequestIds();

}  // namespace tarvelin::front
