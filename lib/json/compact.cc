#include "lib/json/compact.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/base/fresh_pages.h"
#include "lib/base/utf8.h"

namespace tolvo::json {
namespace {

// Bytes that a JSON string must escape: the controls, the quote, the backslash.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Writes the escape of `c`, a byte that must be escaped, at `to` (room for
// six bytes); its length.
size_t escape_into(unsigned char c, char* to) {
  char named = 0;
  switch (c) {
    case '"': named = '"'; break;
    case '\\': named = '\\'; break;
    case '\b': named = 'b'; break;
    case '\f': named = 'f'; break;
    case '\n': named = 'n'; break;
    case '\r': named = 'r'; break;
    case '\t': named = 't'; break;
    default: break;
  }
  to[0] = '\\';
  if (named != 0) {
    to[1] = named;
    return 2;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const char rest[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  std::memcpy(to + 1, rest, sizeof rest);
  return 6;
}

// Appends the bytes of [run, at) and the escape of the byte at `at` in one
// write: a text with many escapes (a line feed every line) pays one size
// check per escape.
void append_run_and_escape(const char* run, const char* at, std::string& out) {
  const size_t before = out.size();
  const auto n = static_cast<size_t>(at - run);
  out.resize_and_overwrite(before + n + 6, [&](char* buf, size_t) {
    std::memcpy(buf + before, run, n);
    return before + n + escape_into(static_cast<unsigned char>(*at), buf + before + n);
  });
}

// The first byte in [p, end) that must be escaped or that is not ASCII, or
// `end`: sixteen bytes at a time with SSE2, the rest one by one.
const char* next_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);  // v <= 0x1f, unsigned: max(v, 0x1f) == 0x1f
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    // A byte's top bit marks it: set in every hit and in every non-ASCII byte.
    if (const int mask = _mm_movemask_epi8(_mm_or_si128(hit, v)); mask != 0) {
      return p + std::countr_zero(static_cast<unsigned>(mask));
    }
  }
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kEscaped[c] || c >= 0x80) return p;
  }
  return end;
}

// The first ASCII byte in [p, end), or `end`.
const char* next_ascii(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (const unsigned ascii = ~static_cast<unsigned>(_mm_movemask_epi8(v)) & 0xFFFF; ascii != 0) {
      return p + std::countr_zero(ascii);
    }
  }
#endif
  while (p != end && static_cast<unsigned char>(*p) >= 0x80) ++p;
  return p;
}

// A long string gets its room before it is written, with some to spare for
// escapes: the text does not grow into it by doubling, which would hold the
// old buffer and its copy at once.
constexpr size_t kReserveFrom = 64 * 1024;

// Appends the bytes between the quotes of `s` and returns true when `s` is
// valid UTF-8; else leaves `out` as it was and returns false. The text is
// read once: a multi-byte character lies within a run of non-ASCII bytes, so
// the string is valid when each such run is. `check`: what the caller knows
// of `s`; a plain string is copied as it is, a valid one's runs are not
// checked again.
bool append_valid_body(std::string_view s, TextCheck check, std::string& out) {
  if (check == TextCheck::kJsonPlain) {
    out.append(s);
    return true;
  }
  const size_t before = out.size();
  const char* end = s.data() + s.size();
  const char* run = s.data();
  for (const char* p = run;;) {
    const char* at = next_special(p, end);
    if (at == end) break;
    if (static_cast<unsigned char>(*at) >= 0x80) {
      p = next_ascii(at, end);
      if (check == TextCheck::kNone && !utf8::is_valid(std::string_view(at, static_cast<size_t>(p - at)))) {
        out.resize(before);
        return false;
      }
      continue;
    }
    append_run_and_escape(run, at, out);
    run = p = at + 1;
  }
  out.append(run, end);
  return true;
}

template <class J>
void append_string(std::string_view s, std::string& out, TextCheck check = TextCheck::kNone) {
  if (s.size() >= kReserveFrom) {
    out.reserve(out.size() + s.size() + s.size() / 8 + 2);
    map_ahead(out, s.size() + 2);
  }
  out.push_back('"');
  if (append_valid_body(s, check, out)) {
    out.push_back('"');
    return;
  }
  out.pop_back();
  out += J(s).dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class N>
void append_integer(N n, std::string& out) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 24 bytes hold any 64-bit integer
  out.append(buf, end);
}

// A string written in place of one value of the tree; none by default.
// With `body_at`, the string is left empty and its body's offset goes there.
template <class J>
struct Stand {
  const J* slot = nullptr;
  std::string_view text;
  TextCheck check = TextCheck::kNone;
  size_t* body_at = nullptr;
};

// Writes `v` when it holds no values (a scalar, the stand's slot, an empty
// container); else writes its opening bracket and returns true.
template <class J>
bool write_or_open(const J& v, std::string& out, const Stand<J>& stand) {
  if (&v == stand.slot) {
    if (stand.body_at != nullptr) {
      out += R"("")";
      *stand.body_at = out.size() - 1;
      return false;
    }
    append_string<J>(stand.text, out, stand.check);
    return false;
  }
  switch (v.type()) {
    case J::value_t::null: out += "null"; return false;
    case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return false;
    case J::value_t::number_integer: append_integer(v.template get<typename J::number_integer_t>(), out); return false;
    case J::value_t::number_unsigned: append_integer(v.template get<typename J::number_unsigned_t>(), out); return false;
    case J::value_t::string: append_string<J>(v.template get_ref<const typename J::string_t&>(), out); return false;
    case J::value_t::array:
    case J::value_t::object:
      if (v.empty()) {
        out += v.is_array() ? "[]" : "{}";
        return false;
      }
      out.push_back(v.is_array() ? '[' : '{');
      return true;
    default:  // floats, binary, discarded: nlohmann's own text
      out += v.dump(-1, ' ', false, J::error_handler_t::replace);
      return false;
  }
}

// Writes `root` with a stack of open containers instead of recursion, so a
// value of any depth is written.
template <class J>
void append_value(const J& root, std::string& out, const Stand<J>& stand) {
  struct Open {
    const J* container;
    typename J::const_iterator next;
  };
  std::vector<Open> open;
  const J* v = &root;
  while (v != nullptr) {
    if (write_or_open(*v, out, stand)) open.push_back({v, v->cbegin()});
    v = nullptr;
    while (v == nullptr && !open.empty()) {
      Open& top = open.back();
      if (top.next == top.container->cend()) {
        out.push_back(top.container->is_array() ? ']' : '}');
        open.pop_back();
        continue;
      }
      if (top.next != top.container->cbegin()) out.push_back(',');
      if (top.container->is_object()) {
        append_string<J>(top.next.key(), out);
        out.push_back(':');
      }
      v = &*top.next;
      ++top.next;
    }
  }
}

template <class J>
std::string compact(const J& value, const Stand<J>& stand = {}) {
  std::string out;
  append_value(value, out, stand);
  return out;
}

}  // namespace

void append_string_body(std::string_view text, std::string& out, TextCheck check) {
  // Only a room reserved here is fresh: one that holds the text already is
  // a reused buffer, its pages mapped by the text it held before.
  if (const size_t room = text.size() + text.size() / 8 + 2;
      text.size() >= kReserveFrom && out.capacity() - out.size() < room) {
    out.reserve(out.size() + room);
    map_ahead(out, text.size());
  }
  if (append_valid_body(text, check, out)) return;
  const std::string quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.append(quoted, 1, quoted.size() - 2);
}

std::string compact_text(const nlohmann::json& value) { return compact(value); }
std::string compact_text(const nlohmann::ordered_json& value) { return compact(value); }

std::vector<std::string> compact_pieces_with(const nlohmann::ordered_json& value, const nlohmann::ordered_json* slot,
                                             std::string_view text, TextCheck check, SpareTexts* rooms) {
  size_t body_at = 0;
  const std::string around = compact(value, Stand<nlohmann::ordered_json>{slot, {}, check, &body_at});
  std::vector<std::string> pieces;
  pieces.push_back(around.substr(0, body_at));
  // Text of unknown bytes is escaped whole: a cut could split what the
  // replacement of ill-formed UTF-8 reads as one sequence.
  while (rooms != nullptr && check != TextCheck::kNone && !text.empty()) {
    std::string room = rooms->take();
    // append_string_body reserves a ninth of a long text more for escapes.
    const size_t fit = room.capacity() >= kFreshRoom ? (room.capacity() - 2) / 9 * 8 : 0;
    if (fit == 0) break;
    size_t n = std::min(text.size(), fit);
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    append_string_body(text.substr(0, n), room, check);
    pieces.push_back(std::move(room));
    text.remove_prefix(n);
  }
  if (!text.empty()) {
    std::string rest;
    append_string_body(text, rest, check);
    pieces.push_back(std::move(rest));
  }
  pieces.push_back(around.substr(body_at));
  return pieces;
}

}  // namespace tolvo::json
