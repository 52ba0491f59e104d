#include "src/telemetry/log.h"

#include <chrono>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/base/error.h"
#include "src/telemetry/stdout.h"

namespace tolvo::log {
namespace {

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

bool is_plain(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == '"' || c == '\\' || c == '=' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

bool enabled(Level level, std::string_view /*target*/) { return level <= Level::Info; }

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  const auto now = std::chrono::system_clock::now();
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {} {}: {}",
                                 std::chrono::floor<std::chrono::microseconds>(now),
                                 level_name(level), target, message);
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.is_text && !is_plain(f.value) ? quote_escaped(f.value) : f.value;
  }
  telemetry::write_line(line);
}

}  // namespace tolvo::log
