#pragma once
// Copies of many short texts kept in a few large blocks: one allocation per
// block instead of one per text. A copy keeps its address until the arena
// is destroyed, also when the arena is moved. Used by one thread at a time.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelin {

class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  TextArena(TextArena&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        next_(std::exchange(other.next_, nullptr)),
        left_(std::exchange(other.left_, 0)) {}
  TextArena& operator=(TextArena&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    next_ = std::exchange(other.next_, nullptr);
    left_ = std::exchange(other.left_, 0);
    return *this;
  }

  // A copy of s that lives as long as the arena.
  std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > left_) AddBlock(s.size());
    char* at = next_;
    std::memcpy(at, s.data(), s.size());
    next_ += s.size();
    left_ -= s.size();
    return std::string_view(at, s.size());
  }

 private:
  // Enough for a page of 20 typical cases in one block.
  static constexpr size_t kBlockSize = 8192;

  void AddBlock(size_t at_least) {
    const size_t size = std::max(kBlockSize, at_least);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = blocks_.back().get();
    left_ = size;
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // free space of the last block
  size_t left_ = 0;
};

}  // namespace tarvelin
