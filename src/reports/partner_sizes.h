#pragma once
// The last total that a list counted for each partner, kept so that the
// repository can choose how to count that partner's next list. A fixed table
// of atomic slots, shared by every event loop without a lock. Partners that
// share a slot overwrite each other: a forgotten or mistaken size costs a
// slower statement at worst, never a different answer.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace tarvelin {

class PartnerSizes {
 public:
  void Remember(int64_t partner, int64_t total) {
    const uint64_t h = Hash(partner);
    const uint64_t clamped =
        total < 0 ? 0 : static_cast<uint64_t>(total < kMaxTotal ? total : kMaxTotal);
    slots_[h & (kSlots - 1)].store(Tag(h) | clamped, std::memory_order_relaxed);
  }

  // The total last remembered for `partner` (at most 2^32 - 1), or nothing.
  std::optional<int64_t> Last(int64_t partner) const {
    const uint64_t h = Hash(partner);
    const uint64_t slot = slots_[h & (kSlots - 1)].load(std::memory_order_relaxed);
    if ((slot & ~kTotalMask) != Tag(h)) return std::nullopt;
    return static_cast<int64_t>(slot & kTotalMask);
  }

 private:
  static constexpr size_t kSlots = 4096;
  static constexpr uint64_t kTotalMask = 0xffffffffu;
  static constexpr int64_t kMaxTotal = 0xffffffff;

  // An odd multiplier maps distinct partners to distinct hashes. The slot is
  // the hash's low bits, so 4,096 consecutive ids get distinct slots; the tag
  // is its high half.
  static uint64_t Hash(int64_t partner) {
    return static_cast<uint64_t>(partner) * 0x9e3779b97f4a7c15u;
  }
  // The hash's high half, never zero, so that an empty slot matches nobody.
  static uint64_t Tag(uint64_t h) { return (h & ~kTotalMask) | (uint64_t{1} << 32); }

  std::array<std::atomic<uint64_t>, kSlots> slots_{};
};

}  // namespace tarvelin
