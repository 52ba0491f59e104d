// The o200k_base pre-tokenizer: splits text into the pieces that the encoding's
// regular expression would match, without a regular-expression engine.
//
// The pattern needs a look-ahead (`\s+(?!\S)`) that RE2 lacks, so this is a hand
// scanner over Unicode general categories (utf8proc) with the reference engine's
// meanings: `\s` is Unicode White_Space, `(?i)` folds `s` with U+017F. Each call
// does work proportional to the piece it returns, plus at most the run of
// characters of one class that follows it, so a whole split is linear.
//
// Pure functions; any thread may call them at any time.
#ifndef TOLVO_LIB_BPE_PRETOKENIZE_H_
#define TOLVO_LIB_BPE_PRETOKENIZE_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace tolvo::bpe {

// The end of the piece that starts at byte `pos` of `text`. `text` must be valid
// UTF-8 and `pos` < text.size() a character boundary; the result is > `pos`.
size_t piece_end(std::string_view text, size_t pos);

// Every piece of valid UTF-8 `text`, in order; they cover `text` exactly.
std::vector<std::string_view> split_pieces(std::string_view text);

}  // namespace tolvo::bpe

#endif  // TOLVO_LIB_BPE_PRETOKENIZE_H_
