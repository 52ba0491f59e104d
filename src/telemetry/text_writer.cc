/*
 * Builds one log line by appending to a single string: time, level, target and message, then each
 * field as key=value. Two escaping paths keep it on one line: append_safe() quotes a target, key
 * or text value that is not plain, while append_message() leaves blanks and quotes bare and
 * escapes control characters only. Both repair ill-formed UTF-8 first. The colour branches put
 * escape sequences around the same pieces in the same order.
 */
#include "src/telemetry/text_writer.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/base/error.h"
#include "lib/base/utf8.h"
#include "src/telemetry/redact.h"

namespace tolvo::telemetry {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Names are padded to five characters so that targets line up from line to line.
std::string_view level_name(log::Level level) {
  switch (level) {
    case log::Level::Error: return "ERROR";
    case log::Level::Warn: return " WARN";
    case log::Level::Info: return " INFO";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Trace: return "TRACE";
  }
  return "?";
}

std::string_view level_color(log::Level level) {
  switch (level) {
    case log::Level::Error: return "\x1b[31m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Trace: return "\x1b[35m";
  }
  return "";
}

// Empty text is not plain, so an empty value is quoted rather than leaving nothing after its '='.
// An inner '=' also forces quotes: a bare `a=b` could read as a field of its own.
bool is_plain(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '"' || c == '\\' || c == '=' || utf8::control_length(s, i) > 0) return false;
  }
  return true;
}

// Appends any text the caller passed in: quoted unless plain. Standard
// output is read as UTF-8: ill-formed bytes become U+FFFD.
void append_safe(std::string& out, std::string_view s) {
  if (utf8::is_valid(s)) {
    if (is_plain(s)) {
      out.append(s);
    } else {
      out.append(quote_escaped(s));
    }
    return;
  }
  const std::string v = utf8::lossy(s);
  out.append(is_plain(v) ? v : quote_escaped(v));
}

// Appends a message. Messages are fixed texts with blanks: written bare,
// with control characters escaped so that none can end the line.
void append_message(std::string& out, std::string_view raw) {
  std::string repaired;
  std::string_view s = raw;
  // `repaired` is declared outside the `if` because `s` goes on viewing it through the loop.
  if (!utf8::is_valid(raw)) s = repaired = utf8::lossy(raw);
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = utf8::control_length(s, i); n > 0) {
      const std::string q = quote_escaped(s.substr(i, n));
      // Drops the first and last character of the quoted form, which are its quotes, and keeps
      // just the escape.
      out.append(q, 1, q.size() - 2);
      i += n;
    } else {
      out.push_back(s[i++]);
    }
  }
}

// Stores digits last to first, then pops them: value 7 with width 2 stores '7', '0' and appends
// "07". The value must not be negative, as % would then yield a negative digit, and width must not
// exceed buf's 24.
void append_digits(std::string& out, long value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || n < width);
  while (n > 0) out.push_back(buf[--n]);
}

// Appends RFC 3339 in UTC with microseconds: "2026-01-02T03:04:05.678901Z".
void append_timestamp(std::string& out, std::chrono::system_clock::time_point t) {
  // Rounding down rather than toward zero keeps micros from going negative before 1970: -0.25 s
  // becomes second -1 plus 750000 microseconds.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  const std::time_t when = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // The hand-written digits below serve four-digit years; a failed conversion or a year such as
  // 10000 goes through fmt instead.
  if (::gmtime_r(&when, &tm) == nullptr || tm.tm_year + 1900 < 1000 || tm.tm_year + 1900 > 9999) {
    // fmt 9 formats a system_clock time point in local time: go through gmtime.
    out.append(fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(when), micros));
    return;
  }
  append_digits(out, tm.tm_year + 1900L, 4);
  out.push_back('-');
  append_digits(out, tm.tm_mon + 1L, 2);
  out.push_back('-');
  append_digits(out, tm.tm_mday, 2);
  out.push_back('T');
  append_digits(out, tm.tm_hour, 2);
  out.push_back(':');
  append_digits(out, tm.tm_min, 2);
  out.push_back(':');
  append_digits(out, tm.tm_sec, 2);
  out.push_back('.');
  append_digits(out, static_cast<long>(micros), 6);
  out.push_back('Z');
}

}  // namespace

std::string format_line(const Record& r, bool color) {
  std::string line;
  line.reserve(256);
  if (color) line.append(kDim);
  append_timestamp(line, r.time);
  if (color) {
    line.append(kReset).append(" ").append(level_color(r.level)).append(level_name(r.level)).append(kReset);
    line.append(" ").append(kDim);
    append_safe(line, r.target);
    line.append(":").append(kReset).append(" ");
  } else {
    line.append(" ").append(level_name(r.level)).append(" ");
    append_safe(line, r.target);
    line.append(": ");
  }
  append_message(line, r.message);
  for (const log::Field& f : r.fields) {
    line.push_back(' ');
    if (color) line.append(kItalic);
    append_safe(line, f.key);
    // The reset ends the italics, which would otherwise carry on into the dimmed '='.
    if (color) line.append(kReset).append(kDim);
    line.push_back('=');
    if (color) line.append(kReset);
    // A value not marked as text is appended as it stands, neither quoted nor redacted, so its
    // producer must keep blanks and line feeds out of it.
    if (!f.is_text) {
      line.append(f.value);
    } else if (may_hold_credentials(f.value)) {
      // Redaction sees the raw value, before any escapes are added; its result then gets the same
      // quoting as other text.
      append_safe(line, redact_credentials(f.value));
    } else {
      append_safe(line, f.value);
    }
  }
  return line;
}

// Only the first character is tested, so even "0" switches colour off.
bool no_color(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace tolvo::telemetry
