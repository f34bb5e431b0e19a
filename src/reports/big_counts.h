#pragma once
// The list counts last seen to be big, each known by a key of what it counts
// (CountKey: the partner and every filter value), so that the repository can
// give the next count of the same cases a statement of its own. A fixed
// table of atomic slots, shared by every event loop without a lock.
//
// Only big counts are kept: a count not found reads as small, which is what
// most are, so a small count never takes a big one's place and forgetting
// costs a slower statement at worst, never a different answer. Each key has
// four slots to choose from; only five big counts whose keys share them can
// push one out.

#include <array>
#include <atomic>
#include <cstdint>

namespace tarvelin::reports {

class BigCounts {
 public:
  bool IsBig(uint64_t key) const {
    const size_t bucket = Bucket(key);
    const uint64_t tag = Tag(key);
    for (size_t i = 0; i < kWays; ++i) {
      if (slots_[bucket + i].load(std::memory_order_relaxed) == tag) return true;
    }
    return false;
  }

  // Records the count that `key` just gave: kept when big, forgotten when
  // not.
  void Note(uint64_t key, bool big) {
    const size_t bucket = Bucket(key);
    const uint64_t tag = Tag(key);
    size_t free = kWays;
    for (size_t i = 0; i < kWays; ++i) {
      const uint64_t slot = slots_[bucket + i].load(std::memory_order_relaxed);
      if (slot == tag) {
        if (!big) slots_[bucket + i].store(0, std::memory_order_relaxed);
        return;
      }
      if (slot == 0 && free == kWays) free = i;
    }
    if (!big) return;
    // A full bucket gives up the slot that the key's own bits pick, so that
    // no one key is always the one pushed out.
    if (free == kWays) free = static_cast<size_t>(key >> 62) & (kWays - 1);
    slots_[bucket + free].store(tag, std::memory_order_relaxed);
  }

 private:
  static constexpr size_t kWays = 4;
  static constexpr size_t kBuckets = 1024;

  static size_t Bucket(uint64_t key) { return static_cast<size_t>(key % kBuckets) * kWays; }
  // The whole key, never zero, so that an empty slot matches no key.
  static uint64_t Tag(uint64_t key) { return key == 0 ? 1 : key; }

  std::array<std::atomic<uint64_t>, kBuckets * kWays> slots_{};
};

}  // namespace tarvelin::reports
