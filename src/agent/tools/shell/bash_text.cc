/*
 * Shapes a command's output and exit status into text for the answer. strip_ansi removes the
 * escape sequences that escape_length measures, cut_middle keeps the two ends of a long text
 * around a note, and exit_note words how the command ended. The functions share no state.
 */
#include "src/agent/tools/shell/bash_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/base/utf8.h"

namespace tolvo::agent::tools::shell::bash {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool in(char c, char lo, char hi) { return c >= lo && c <= hi; }

// The length of the escape sequence at `text[i]` (an ESC), 0 when none.
// The three character ranges of each form are disjoint, so a greedy scan
// finds what the pattern's backtracking would.
size_t escape_length(std::string_view text, size_t i) {
  const size_t n = text.size();
  if (i + 1 < n && text[i + 1] == '[') {  // control sequence
    size_t j = i + 2;
    while (j < n && in(text[j], '0', '?')) ++j;
    while (j < n && in(text[j], ' ', '/')) ++j;
    if (j < n && in(text[j], '@', '~')) return j + 1 - i;
  }
  if (i + 1 < n && text[i + 1] == ']') {  // operating-system command
    size_t j = i + 2;
    while (j < n && text[j] != kBel && text[j] != kEsc) ++j;
    if (j < n && text[j] == kBel) return j + 1 - i;
    if (j + 1 < n && text[j] == kEsc && text[j + 1] == '\\') return j + 2 - i;
  }
  // Unfinished sequences of the two forms above end up here as well: an unended ESC ]0;title loses
  // ESC and ']', which lies between '0' and '~', and leaves 0;title.
  size_t j = i + 1;  // any other escape
  while (j < n && in(text[j], ' ', '/')) ++j;
  if (j < n && in(text[j], '0', '~')) return j + 1 - i;
  return 0;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t esc = text.find(kEsc, i);
    if (esc == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, esc - i));
    const size_t len = escape_length(text, esc);
    // A lone ESC is kept, and the scan moves on by one byte.
    if (len == 0) {
      out.push_back(kEsc);
      i = esc + 1;
    } else {
      i = esc + len;
    }
  }
  return out;
}

// `unseen` counts bytes already missing from `text`; above 0 it forces the note even on a short
// text.
std::string cut_middle(std::string_view text, size_t head, size_t tail, std::uint64_t unseen) {
  if (text.size() <= head + tail && unseen == 0) return std::string(text);
  const size_t h = utf8::floor_boundary(text, std::min(head, text.size()));
  // Never before h, so a short text is not repeated. The loop below skips continuation bytes to
  // avoid starting inside a character, and they count as cut.
  size_t t = std::max(h, text.size() - std::min(tail, text.size()));
  while (t < text.size() && (static_cast<unsigned char>(text[t]) & 0xC0) == 0x80) ++t;
  std::string out(text.substr(0, h));
  out += fmt::format("\n\u2026[{} bytes of output cut]\u2026\n", t - h + unseen);
  out.append(text.substr(t));
  return out;
}

std::optional<std::string> exit_note(const sandbox::ExitStatus& status) {
  if (const auto code = status.code()) {
    if (*code == 0) return std::nullopt;
    return fmt::format("Exit code: {}", *code);
  }
  if (const auto sig = status.signal()) {
    std::string_view name;
    switch (*sig) {
      case 2: name = " (SIGINT)"; break;
      case 6: name = " (SIGABRT)"; break;
      case 9: name = " (SIGKILL)"; break;
      case 11: name = " (SIGSEGV)"; break;
      case 15: name = " (SIGTERM)"; break;
      default: break;
    }
    return fmt::format("Killed by signal {}{}", *sig, name);
  }
  // Reached when the status holds neither a code nor a signal.
  return "Exit code: -1";
}

}  // namespace tolvo::agent::tools::shell::bash
