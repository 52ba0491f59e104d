/*
 * Turns the text of one variable into a number, a duration or a boolean, or falls back to the
 * caller's default. The readers that take an Environment get their text from its utf8(), so an
 * unset variable and invalid UTF-8 look the same here and stay silent. The warning readers go
 * through whole() and flag_of(); the quiet ones parse alike but log nothing.
 */
#include "src/config/env.h"

#include <cstdlib>

#include "lib/base/utf8.h"
#include "src/telemetry/log.h"

namespace tolvo::config::env {
namespace {

constexpr std::string_view kTarget = "tolvo::config::env";
constexpr std::string_view kUnusable = "ignoring unusable env value, using default";

// Nullopt covers empty text, a lone "+", a second sign, any other non-digit and overflow alike.
// Trimming comes before the sign, so " +7 " gives 7 but "+ 7" fails at the space.
std::optional<std::uint64_t> parse_whole(std::string_view text) {
  text = utf8::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 just fits, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// A whole positive number from `name`; unusable values warn and give the
// default, named `default_field` in the warning.
std::uint64_t whole(const std::optional<std::string>& raw, std::string_view name, std::uint64_t default_value,
                    std::string_view default_field) {
  if (!raw) return default_value;
  const auto n = parse_whole(*raw);
  if (!n || *n == 0) {
    log::warn(kTarget, kUnusable, {{"env", name}, {"value", *raw}, {default_field, default_value}});
    return default_value;
  }
  return *n;
}

bool flag_of(const std::optional<std::string>& raw, std::string_view name, bool default_value) {
  if (!raw) return default_value;
  const std::string word = utf8::ascii_lower(utf8::trim(*raw));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  log::warn(kTarget, kUnusable, {{"env", name}, {"value", *raw}, {"default", default_value}});
  return default_value;
}

}  // namespace

std::optional<std::string> raw(std::string_view name) {
  // getenv needs a terminated string, which a string_view need not be.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_utf8(std::string_view name) {
  std::optional<std::string> value = raw(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

bool flag(const Environment& env, std::string_view name, bool default_value) {
  return flag_of(env.utf8(name), name, default_value);
}

Seconds secs(const Environment& env, std::string_view name, std::uint64_t default_secs) {
  return Seconds(whole(env.utf8(name), name, default_secs, "default_secs"));
}

std::uint64_t positive(const Environment& env, std::string_view name, std::uint64_t default_value) {
  return whole(env.utf8(name), name, default_value, "default");
}

bool switch_on(const Environment& env, std::string_view name) {
  const std::optional<std::string> raw = env.utf8(name);
  if (!raw) return true;
  const std::string word = utf8::ascii_lower(utf8::trim(*raw));
  // Words outside these four, an empty value included, leave the switch on.
  return !(word == "0" || word == "no" || word == "off" || word == "false");
}

std::uint64_t quiet_positive(const Environment& env, std::string_view name, std::uint64_t default_value) {
  const std::optional<std::string> raw = env.utf8(name);
  if (!raw) return default_value;
  const std::optional<std::uint64_t> n = parse_whole(*raw);
  return n && *n != 0 ? *n : default_value;
}

}  // namespace tolvo::config::env
