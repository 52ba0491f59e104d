// UTF-8 helpers used across the system: validation, cuts at a byte limit that
// never split a character, Unicode White_Space trimming, lossy repair.
//
// All functions are pure and thread-safe. Views returned point into the input.
#ifndef TOLVO_LIB_BASE_UTF8_H_
#define TOLVO_LIB_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvo::utf8 {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a
// character boundary. `s` must be valid UTF-8.
std::string_view cut(std::string_view s, size_t max_bytes);

// The largest index <= `index` that is a character boundary of valid UTF-8 `s`.
size_t floor_boundary(std::string_view s, size_t index);

// True for code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without leading and trailing Unicode White_Space. `s` must be valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one per maximal
// ill-formed subpart (the WHATWG / Unicode "best practice" rule).
std::string lossy(std::string_view s);

// The number of characters (code points) of valid UTF-8 `s`.
size_t char_count(std::string_view s);

// The first `n` characters of valid UTF-8 `s` (all of it when shorter).
std::string_view first_chars(std::string_view s, size_t n);

// ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Decodes the character at `s[*pos]` and advances `*pos`. On an ill-formed
// sequence returns U+FFFD and advances past its maximal subpart.
char32_t decode(std::string_view s, size_t* pos);

// Appends the UTF-8 form of `c` to `out`.
void append(std::string* out, char32_t c);

// The length in bytes of the control character at `s[pos]`, 0 if there is
// none: a C0 control or DEL (one byte), a C1 control U+0080..U+009F (two),
// or the line or paragraph separator U+2028/U+2029 (three). A terminal or a
// line reader may act on each of them.
size_t control_length(std::string_view s, size_t pos);

}  // namespace tolvo::utf8

#endif  // TOLVO_LIB_BASE_UTF8_H_
