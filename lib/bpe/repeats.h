// Exact repeats in the count of a long text (o200k.cc): a model caught in a
// loop streams one stretch over and over, and each repeat holds as many tokens
// as the first.
//
// A piece always ends before byte i when byte i-1 is an ASCII letter and byte
// i is ASCII but neither a letter nor an apostrophe (a "word end"): only the
// word alternatives take letters, and they stop at such a byte. No alternative
// that reaches byte i-1 reads past byte i, so the pieces between two word ends
// a < b depend on the bytes a..b alone. When the text is periodic with period
// b - a from a on, every word end a + k(b - a) that it still reaches starts a
// stretch of the same pieces; the count takes the stretch from a to b once and
// adds it for each whole repeat after it, found with memcmp.
//
// A candidate period comes from the last few KiB before a word end, once per
// kEvery bytes: the least distance back at which its next bytes stand again. A
// wrong guess costs a failed comparison.
//
// One per count; not thread-safe.
#ifndef TOLVO_LIB_BPE_REPEATS_H_
#define TOLVO_LIB_BPE_REPEATS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvo::bpe {

// Whether a piece of `t` always starts at byte `pos` (see above).
bool is_word_end(std::string_view t, size_t pos);

// The length of the common prefix of the `n` bytes at `a` and at `b`, which
// may overlap.
size_t common_prefix(const char* a, const char* b, size_t n);

class Repeats {
 public:
  static constexpr size_t kEvery = 64 << 10;
  static constexpr size_t kWindow = 4 << 10;  // longest period looked for

  struct Skip {
    size_t bytes = 0;
    uint64_t tokens = 0;
  };

  // Called at piece start `pos` of `t` once pos >= next_check(), with `count`
  // the tokens before `pos`: the bytes from `pos` that repeat what was counted
  // and their tokens, or none. `t` may change between calls (a repaired text);
  // a stretch counted in another text is dropped.
  Skip at(std::string_view t, size_t pos, uint64_t count);

  // The next piece start at which at() looks.
  size_t next_check() const { return next_check_; }

 private:
  // A period found at a word end: the stretch [start_, start_ + period_) of
  // text_ is being counted, count_at_start_ the tokens before it.
  const char* text_ = nullptr;
  size_t start_ = 0;
  size_t period_ = 0;
  uint64_t count_at_start_ = 0;
  size_t next_check_ = kEvery;
};

}  // namespace tolvo::bpe

#endif  // TOLVO_LIB_BPE_REPEATS_H_
