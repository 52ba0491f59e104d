#include "src/telemetry/text_writer.h"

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

bool is_plain(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '"' || c == '\\' || c == '=' || utf8::control_length(s, i) > 0) return false;
  }
  return true;
}

// Standard output is read as UTF-8: ill-formed bytes become U+FFFD.
std::string valid(std::string_view s) { return utf8::is_valid(s) ? std::string(s) : utf8::lossy(s); }

// Any text the caller passed in: quoted unless plain.
std::string safe(std::string_view s) {
  const std::string v = valid(s);
  return is_plain(v) ? v : quote_escaped(v);
}

// Messages are fixed texts with blanks: written bare, with control
// characters escaped so that none can end the line.
std::string safe_message(std::string_view raw) {
  const std::string s = valid(raw);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = utf8::control_length(s, i); n > 0) {
      const std::string q = quote_escaped(s.substr(i, n));
      out += q.substr(1, q.size() - 2);
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// RFC 3339 in UTC with microseconds: "2026-01-02T03:04:05.678901Z".
std::string timestamp(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  // fmt 9 formats a system_clock time point in local time: go through gmtime.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(secs)), micros);
}

}  // namespace

std::string format_line(const Record& r, bool color) {
  const std::string time = timestamp(r.time);
  std::string line;
  if (color) {
    line = fmt::format("{}{}{} {}{}{} {}{}:{} {}", kDim, time, kReset,
                       level_color(r.level), level_name(r.level), kReset, kDim, safe(r.target),
                       kReset, safe_message(r.message));
  } else {
    line = fmt::format("{} {} {}: {}", time, level_name(r.level),
                       safe(r.target), safe_message(r.message));
  }
  for (const log::Field& f : r.fields) {
    const std::string value = f.is_text ? safe(redact_credentials(f.value)) : f.value;
    if (color) {
      fmt::format_to(std::back_inserter(line), " {}{}{}{}={}{}", kItalic, safe(f.key), kReset, kDim,
                     kReset, value);
    } else {
      fmt::format_to(std::back_inserter(line), " {}={}", safe(f.key), value);
    }
  }
  return line;
}

bool no_color(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace tolvo::telemetry
