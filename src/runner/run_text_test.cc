#include "src/runner/run_text.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace tolvo::runner {
namespace {

// Pieces short and long, in every order: the text reads as the pieces
// joined, from any offset, and compares with texts without joining.
TEST(RunText, ReadsAsItsPiecesJoined) {
  const std::string big(RunText::kKeptPiece, 'B');
  const std::string huge(3 * RunText::kKeptPiece + 1, 'H');
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"one"},
      {"a", "b", "c"},
      {big},
      {"x", big, "y", "z", huge, "tail"},
      {big, huge},
      {std::string(RunText::kKeptPiece - 1, 's'), "t", std::string(RunText::kKeptPiece - 1, 'u')},
      std::vector<std::string>(6000, std::string(100, 'p')),  // past one block of short pieces
  };
  for (const auto& pieces : cases) {
    RunText text;
    std::string want;
    for (const std::string& p : pieces) {
      text.append(p);
      want += p;
    }
    ASSERT_EQ(text.size(), want.size());
    EXPECT_EQ(text.empty(), want.empty());
    EXPECT_EQ(text.whole(), want);
    for (size_t at : {size_t{0}, size_t{1}, want.size() / 2, big.size(), want.size(), want.size() + 5}) {
      const std::string tail = at < want.size() ? want.substr(at) : std::string();
      EXPECT_EQ(text.from(at), tail) << want.size() << " at " << at;
      EXPECT_EQ(text.from_equals(at, tail), at <= want.size()) << want.size() << " at " << at;
      if (!tail.empty()) {
        std::string other = tail;
        other.back() = '!';
        EXPECT_FALSE(text.from_equals(at, other)) << at;
        EXPECT_FALSE(text.from_equals(at, std::string_view(tail).substr(1))) << at;
      }
    }
    EXPECT_EQ(text.take(), want);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.whole(), "");
  }
}

// A long piece is kept where it came, not copied, and a text of that one
// piece moves it out; short pieces after it join a piece of their own.
TEST(RunText, KeepsLongPiecesWhereTheyCame) {
  std::string big(RunText::kKeptPiece, 'B');
  const char* at = big.data();
  RunText single;
  single.append(std::move(big));
  EXPECT_EQ(single.take().data(), at);

  std::string again(RunText::kKeptPiece, 'C');
  RunText text;
  text.append(std::move(again));
  text.append("after");
  EXPECT_EQ(text.take(), std::string(RunText::kKeptPiece, 'C') + "after");
}

// Cleared with a place for rooms, the text gives each piece's room there,
// empty.
TEST(RunText, ClearGivesItsRoomsAway) {
  SpareTexts rooms(4, 1, SIZE_MAX);
  std::string big(RunText::kKeptPiece, 'B');
  const char* kept = big.data();
  RunText text;
  text.append(std::move(big));
  text.append("short");
  text.clear(&rooms);
  EXPECT_TRUE(text.empty());
  const std::string first = rooms.take(), second = rooms.take();
  EXPECT_TRUE(first.empty() && second.empty());
  EXPECT_TRUE(first.data() == kept || second.data() == kept);
  EXPECT_GE(std::min(first.capacity(), second.capacity()), RunText::kKeptPiece);  // the short one's block too
  EXPECT_LT(rooms.take().capacity(), RunText::kKeptPiece);                        // and nothing else
}

}  // namespace
}  // namespace tolvo::runner
