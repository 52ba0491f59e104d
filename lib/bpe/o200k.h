// Token counts and ordinary encoding in the o200k_base byte-pair encoding, as the
// npm `tiktoken` package gives them: special-token spellings such as
// "<|endoftext|>" are ordinary text.
//
// Text that is not valid UTF-8 is counted as its lossy form: each maximal
// ill-formed subpart becomes U+FFFD, as a JavaScript string or a lossily decoded
// Rust string would carry it to the reference.
//
// The encoder is a process-wide table built by the first call (other callers wait)
// and read-only afterwards: any thread may call these functions at any time.
#ifndef TOLVO_LIB_BPE_O200K_H_
#define TOLVO_LIB_BPE_O200K_H_

#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvo::bpe {

// The number of o200k_base tokens of `text`; 0 for the empty text. A count of
// a long text holds a table of its repeated pieces (at most 4 MiB) while it runs.
uint64_t count_tokens(std::string_view text);

// Builds the tables now that the first count would build (the ranks and the
// character classes); later calls return at once.
void warm_up();

// The o200k_base token ranks of `text`, in order.
std::vector<uint32_t> encode_ordinary(std::string_view text);

// a + b, or the largest value when the sum would not fit.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}

}  // namespace tolvo::bpe

#endif  // TOLVO_LIB_BPE_O200K_H_
