#include "lib/llm/chunk_scan.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/base/utf8.h"

namespace tolvo::llm {

namespace {

// The first byte in [p, end) that is a quote, a backslash or a control
// character, or `end`; sets `*high` when a byte passed is above 0x7F.
// Sixteen bytes at a time with SSE2; a short rest of a span of sixteen bytes
// or more is read as the span's last sixteen, then byte by byte.
const char* find_stop(const char* p, const char* end, bool* high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  // Bit i: byte at + i stops the scan; `*highs` bit i: it is above 0x7F.
  auto block = [&](const char* at, unsigned* highs) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    *highs = static_cast<unsigned>(_mm_movemask_epi8(v));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
  };
  auto found = [&](const char* at, unsigned stops, unsigned highs) {
    int n = std::countr_zero(stops);
    if ((highs & ((1u << n) - 1)) != 0) *high = true;
    return at + n;
  };
  const char* begin = p;
  while (end - p >= 16) {
    unsigned highs = 0;
    unsigned stops = block(p, &highs);
    if (stops != 0) return found(p, stops, highs);
    if (highs != 0) *high = true;
    p += 16;
  }
  if (p != end && end - begin >= 16) {
    int seen = static_cast<int>(16 - (end - p));  // bytes of the last sixteen already read
    unsigned highs = 0;
    unsigned stops = block(end - 16, &highs) >> seen;
    highs >>= seen;
    if (stops != 0) return found(p, stops, highs);
    if (highs != 0) *high = true;
    return end;
  }
#endif
  for (; p != end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if (c >= 0x80) *high = true;
  }
  return end;
}

// Four hex digits at p (inside [p, end)) into `*out`.
bool hex4(const char* p, const char* end, uint32_t* out) {
  if (end - p < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
    else return false;
  }
  *out = v;
  return true;
}

// Decodes the escape whose backslash is at `p` (inside [p, end)) onto `out`:
// the position past it, or nullptr when it is not a valid escape.
const char* decode_escape(const char* p, const char* end, std::string* out) {
  if (++p == end) return nullptr;
  switch (*p++) {
    case '"': out->push_back('"'); break;
    case '\\': out->push_back('\\'); break;
    case '/': out->push_back('/'); break;
    case 'b': out->push_back('\b'); break;
    case 'f': out->push_back('\f'); break;
    case 'n': out->push_back('\n'); break;
    case 'r': out->push_back('\r'); break;
    case 't': out->push_back('\t'); break;
    case 'u': {
      uint32_t cp = 0;
      if (!hex4(p, end, &cp)) return nullptr;
      p += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t lo = 0;
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, end, &lo) || lo < 0xDC00 || lo > 0xDFFF) {
          return nullptr;
        }
        p += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return nullptr;
      }
      utf8::append(out, static_cast<char32_t>(cp));
      break;
    }
    default: return nullptr;
  }
  return p;
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  // Skips blanks and returns the next byte without taking it; 0 at the end
  // (a NUL byte there is invalid JSON too, so the two need no telling apart).
  char next() {
    while (p_ != end_) {
      char c = *p_;
      if (static_cast<unsigned char>(c) > ' ') return c;  // the common case: no whitespace
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
      ++p_;
    }
    return 0;
  }
  bool eat(char c) {
    if (next() != c) return false;
    ++p_;
    return true;
  }
  bool at_end() { return next() == 0 && p_ == end_; }
  bool literal(const char* word) {
    size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }
  // `null` consumed: true.
  bool null() { return next() == 'n' && literal("null"); }

  // `null` (`out` unset) or a string into `out`.
  bool string_or_null(ScannedString* out) {
    if (null()) {
      out->set = false;
      return true;
    }
    if (!string(out)) return false;
    out->set = true;
    return true;
  }

  // A string without escapes or bytes above 0x7F, as a view into the input
  // (object keys); the cursor is at its opening quote.
  bool key(std::string_view* out) {
    const char* start = ++p_;
    bool high = false;
    p_ = find_stop(p_, end_, &high);
    if (p_ == end_ || *p_ != '"' || high) return false;
    *out = std::string_view(start, p_ - start);
    ++p_;
    return true;
  }

  // Skips a string, checking what the full parser checks (escapes decoded).
  bool skip_string() { return string(&skipped_); }

  // A string into `dst`: a view into the input when it has no escapes.
  bool string(ScannedString* dst) {
    if (!eat('"')) return false;
    const char* start = p_;
    bool high = false;
    p_ = find_stop(p_, end_, &high);
    if (p_ == end_) return false;
    if (*p_ == '"') {
      dst->view = std::string_view(start, p_ - start);
      dst->raw = dst->view;
      dst->in_buf = false;
      ++p_;
      return !high || utf8::is_valid(dst->view);
    }
    if (*p_ != '\\') return false;  // a control character
    std::string* out = &dst->buf;
    dst->in_buf = true;
    out->assign(start, p_);
    while (*p_ == '\\') {
      p_ = decode_escape(p_, end_, out);
      if (p_ == nullptr) return false;
      const char* run = p_;
      p_ = find_stop(p_, end_, &high);
      if (p_ == end_ || (*p_ != '"' && *p_ != '\\')) return false;  // the end, or a control character
      out->append(run, p_);
    }
    dst->raw = std::string_view(start, p_ - start);
    ++p_;  // the closing quote
    return !high || utf8::is_valid(*out);
  }

  bool uint(uint64_t* out) {
    char first = next();
    if (first < '0' || first > '9') return false;
    if (first == '0' && end_ - p_ > 1 && p_[1] >= '0' && p_[1] <= '9') return false;  // a leading zero
    uint64_t v = 0;
    int digits = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p_ - '0');
      ++p_;
      if (++digits > 18) return false;
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    *out = v;
    return true;
  }

  // Skips any JSON value.
  bool skip(int depth = 0) {
    if (depth > 64) return false;
    switch (next()) {
      case '"': return skip_string();
      case '{': return object([&](std::string_view) { return skip(depth + 1); });
      case '[': return array([&] { return skip(depth + 1); });
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case 0: return false;
      default: return number();
    }
  }

  // Skips a number, with the grammar the full parser holds to.
  bool number() {
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ != end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  // One or more digits.
  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  // Iterates the members of an object, calling f(key) positioned at the value;
  // f must consume the value.
  template <class F>
  bool object(F&& f) {
    if (!eat('{')) return false;
    char c = next();
    if (c == '}') {
      ++p_;
      return true;
    }
    std::string_view k;
    for (;;) {
      if (c != '"' || !key(&k) || !eat(':') || !f(k)) return false;
      c = next();
      if (c != ',' && c != '}') return false;
      ++p_;
      if (c == '}') return true;
      c = next();
    }
  }

  template <class F>
  bool array(F&& f) {
    if (!eat('[')) return false;
    if (next() == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!f()) return false;
      char c = next();
      if (c != ',' && c != ']') return false;
      ++p_;
      if (c == ']') return true;
    }
  }

 private:
  const char* p_;
  const char* end_;
  ScannedString skipped_;  // the text of a skipped string, kept for its buffer
};

bool count_member(Cursor& c, uint64_t* out) {
  if (c.null()) return true;
  return c.uint(out);
}

bool details(Cursor& c, const char* field, uint64_t* out) {
  if (c.null()) return true;
  return c.object([&](std::string_view key) {
    if (key == field) return count_member(c, out);
    return c.skip();
  });
}

bool usage(Cursor& c, std::optional<Usage>* out) {
  if (c.null()) {
    out->reset();
    return true;
  }
  Usage u;
  uint64_t cached = 0, cache_read = 0;
  bool ok = c.object([&](std::string_view key) {
    if (key == "prompt_tokens") return count_member(c, &u.input_tokens);
    if (key == "completion_tokens") return count_member(c, &u.output_tokens);
    if (key == "prompt_tokens_details") return details(c, "cached_tokens", &cached);
    if (key == "completion_tokens_details") return details(c, "reasoning_tokens", &u.reasoning_tokens);
    if (key == "cache_read_input_tokens") return count_member(c, &cache_read);
    if (key == "cache_creation_input_tokens") return count_member(c, &u.cache_write_tokens);
    return c.skip();
  });
  u.cache_read_tokens = cached != 0 ? cached : cache_read;
  *out = u;
  return ok;
}

bool tool_call(Cursor& c, ScannedCall* out) {
  return c.object([&](std::string_view key) {
    if (key == "index") {
      uint64_t i = 0;
      if (!count_member(c, &i) || i > UINT32_MAX) return false;
      out->index = static_cast<uint32_t>(i);
      out->has_index = true;
      return true;
    }
    if (key == "id") return c.string_or_null(&out->id);
    if (key == "function") {
      if (c.null()) return true;
      return c.object([&](std::string_view fkey) {
        if (fkey == "name") return c.string_or_null(&out->name);
        if (fkey == "arguments") return c.string_or_null(&out->arguments);
        return c.skip();
      });
    }
    return c.skip();
  });
}

// The next entry of `items`, reset, reusing a spare past `*count`.
template <class T, class Reset>
T* next(std::vector<T>* items, size_t* count, Reset&& reset) {
  if (*count == items->size()) items->emplace_back();
  T* item = &(*items)[(*count)++];
  reset(item);
  return item;
}

bool delta(Cursor& c, ScannedChoice* out) {
  if (c.null()) return true;
  return c.object([&](std::string_view key) {
    if (key == "content") return c.string_or_null(&out->content);
    if (key == "reasoning_content") return c.string_or_null(&out->reasoning_content);
    if (key == "reasoning") return c.string_or_null(&out->reasoning);
    if (key == "thinking_blocks") return c.null();  // whole blocks: the full parser
    if (key == "tool_calls") {
      if (c.null()) return true;
      out->tool_call_count = 0;
      return c.array([&] {
        ScannedCall* call = next(&out->tool_calls, &out->tool_call_count, [](ScannedCall* t) {
          t->index = 0;
          t->has_index = false;
          t->id.set = t->name.set = t->arguments.set = false;
        });
        return tool_call(c, call);
      });
    }
    return c.skip();
  });
}

bool choice(Cursor& c, ScannedChoice* out) {
  return c.object([&](std::string_view key) {
    if (key == "finish_reason") return c.string_or_null(&out->finish_reason);
    if (key == "delta") return delta(c, out);
    return c.skip();
  });
}

}  // namespace

bool scan_chunk(std::string_view data, ScannedChunk* out) {
  out->model.set = false;
  out->usage.reset();
  out->choice_count = 0;
  Cursor c(data);
  bool ok = c.object([&](std::string_view key) {
    if (key == "error") return c.null();  // an error object: the full parser
    if (key == "model") return c.string_or_null(&out->model);
    if (key == "usage") return usage(c, &out->usage);
    if (key == "choices") {
      if (c.null()) return true;
      out->choice_count = 0;
      return c.array([&] {
        ScannedChoice* ch = next(&out->choices, &out->choice_count, [](ScannedChoice* t) {
          t->finish_reason.set = t->reasoning_content.set = t->reasoning.set = t->content.set = false;
          t->tool_call_count = 0;
        });
        return choice(c, ch);
      });
    }
    return c.skip();
  });
  return ok && c.at_end();
}

bool scan_string_between(std::string_view data, size_t begin, size_t end, ScannedString* out) {
  if (begin == 0 || end < begin || end >= data.size()) return false;
  const char* p = data.data() + begin;
  const char* last = data.data() + end;
  if (data[begin - 1] != '"' || *last != '"') return false;
  bool high = false;
  const char* stop = find_stop(p, last, &high);
  if (stop == last) {
    out->set = true;
    out->in_buf = false;
    out->view = out->raw = std::string_view(p, last - p);
    return !high || utf8::is_valid(out->view);
  }
  // Escapes: decode run by run, all inside the span.
  std::string* buf = &out->buf;
  buf->assign(p, stop);
  while (stop != last) {
    if (*stop != '\\') return false;  // a quote or a control character
    const char* run = decode_escape(stop, last, buf);
    if (run == nullptr) return false;
    stop = find_stop(run, last, &high);
    buf->append(run, stop);
  }
  out->set = true;
  out->in_buf = true;
  out->raw = std::string_view(p, last - p);
  return !high || utf8::is_valid(*buf);
}

}  // namespace tolvo::llm
