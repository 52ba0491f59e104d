#include "lib/base/lent_text.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(LentText, TakenBackWholeAndMovedOnlyWhenNoReaderHoldsIt) {
  const std::string text(100000, 'x');
  struct Case {
    const char* name;
    bool reader_left;
  } cases[] = {{"every reader dropped", false}, {"a reader still holds it", true}};
  for (const Case& c : cases) {
    std::shared_ptr<LentText> lent = LentText::make(text);
    const char* buffer = lent->view().data();
    std::shared_ptr<const std::string> kept;
    {
      std::shared_ptr<const std::string> a = lent->reader();
      std::shared_ptr<const std::string> b = a;  // copies of one handle count once
      EXPECT_EQ(*b, text) << c.name;
      EXPECT_EQ(b->data(), buffer) << c.name;
      if (c.reader_left) kept = lent->reader();
      EXPECT_EQ(lent->readers(), c.reader_left ? 2u : 1u) << c.name;
    }
    std::string back = lent->take();
    EXPECT_EQ(back, text) << c.name;
    // Moved out, the buffer is the lent one; copied, the reader keeps its text.
    EXPECT_EQ(back.data() == buffer, !c.reader_left) << c.name;
    if (kept) {
      EXPECT_EQ(*kept, text) << c.name;
    }
  }
}

// Readers on other threads that drop their handles before take() leave the
// text to be moved, and their reads come before it (run under TSan).
TEST(LentText, ReadersOnOtherThreadsAreDoneBeforeTheTake) {
  std::shared_ptr<LentText> lent = LentText::make(std::string(4096, 'y'));
  std::vector<std::thread> threads;
  std::vector<size_t> counts(4, 0);
  for (size_t i = 0; i < counts.size(); ++i) {
    threads.emplace_back([r = lent->reader(), &count = counts[i]]() mutable {
      for (char ch : *r) count += ch == 'y';
      r.reset();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(lent->readers(), 0u);
  EXPECT_EQ(lent->take().size(), 4096u);
  for (size_t n : counts) EXPECT_EQ(n, 4096u);
}

}  // namespace
}  // namespace tolvo
