/*
 * Builds error chains and turns them into text. The factories create a single link, context() puts
 * further links in front of it, and chain() and debug() read them from the outermost inwards. The
 * two quoting functions differ in method: quote_escaped copies bytes it need not escape, while
 * debug_quoted decodes and re-encodes each character and writes NUL as \0.
 */
#include "lib/base/error.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace tolvo {

Error Error::msg(std::string message) {
  Error e;
  e.links_.push_back({std::move(message), {}});
  return e;
}

Error Error::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return with_cause(IoError{code}, fmt::format("{} (os error {})", text, code));
}

Error Error::context(std::string message) && {
  // Goes to the front because links_ is kept outermost first; typed causes stay with their own
  // links, where find() still reaches them.
  links_.insert(links_.begin(), Link{std::move(message), {}});
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string Error::chain() const {
  std::string out;
  for (const Link& link : links_) {
    if (!out.empty()) out += ": ";
    out += link.message;
  }
  return out;
}

std::string Error::debug() const {
  std::string out = quote_escaped(links_.front().message);
  if (links_.size() > 1) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < links_.size(); ++i) {
      // Numbering starts at 0 with the first cause, as the outermost message is already printed
      // above.
      out += fmt::format("\n    {}: {}", i - 1, links_[i].message);
    }
  }
  return out;
}

std::string quote_escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (const size_t n = utf8::control_length(s, i); n > 0) {
          size_t at = i;
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(utf8::decode(s, &at)));
          i += n;
          // Continues the outer loop and so skips the ++i below, because i has already moved past
          // the whole character.
          continue;
        }
        // Other multi-byte characters pass through one byte at a time, so a cut-off sequence is
        // kept unchanged.
        out += c;
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = utf8::decode(text, &pos);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      default: break;
    }
    // Checked at `start`, since decode() has already moved pos past the character.
    if (utf8::control_length(text, start) > 0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      utf8::append(&out, c);
    }
  }
  return out + "\"";
}

}  // namespace tolvo
