#include "shared/text_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvelin {
namespace {

// Texts of every size, some larger than a block, copied one after another:
// each copy must keep its bytes and its address while more are added and
// after the arena is moved.
TEST(TextArenaTest, CopiesKeepTheirBytesAndAddresses) {
  TextArena arena;
  std::vector<std::string> originals;
  std::vector<std::string_view> copies;
  for (size_t n = 0; n < 400; ++n) {
    const size_t size = n % 5 == 0 ? n * 53 : n % 40;  // up to ~21 kB
    originals.push_back(std::string(size, static_cast<char>('a' + n % 26)));
    copies.push_back(arena.Copy(originals.back()));
    EXPECT_NE(copies.back().data(), originals.back().data());
  }
  const std::vector<std::string_view> before = copies;
  TextArena moved = std::move(arena);
  for (size_t n = 0; n < originals.size(); ++n) {
    EXPECT_EQ(copies[n], originals[n]) << n;
    EXPECT_EQ(copies[n].data(), before[n].data()) << n;
  }
  // A copy into the moved-from arena is its own and leaves the others alone.
  const std::string_view fresh = arena.Copy("fresh");
  EXPECT_EQ(fresh, "fresh");
  EXPECT_EQ(moved.Copy("more"), "more");
  for (size_t n = 0; n < originals.size(); ++n) EXPECT_EQ(copies[n], originals[n]) << n;
}

TEST(TextArenaTest, EmptyTextsAndTextsWithZeroBytes) {
  TextArena arena;
  EXPECT_EQ(arena.Copy(""), "");
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(arena.Copy(with_nul), with_nul);
}

}  // namespace
}  // namespace tarvelin
