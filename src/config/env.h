// The readers of one environment variable each, used by Settings::load: an
// unset variable, or one that is not valid UTF-8, gives the default silently;
// a present but unusable value logs "ignoring unusable env value, using
// default" and gives the default. raw() and read_utf8() read the process
// environment itself.
//
// Any thread may call any function.
#ifndef TOLVO_SRC_CONFIG_ENV_H_
#define TOLVO_SRC_CONFIG_ENV_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/config/environment.h"

namespace tolvo::config::env {

// Whole seconds, unsigned: configuration may hold up to 2^64-1 seconds.
using Seconds = std::chrono::duration<std::uint64_t>;

// The variable's bytes when set. The one reader of the process environment:
// code outside src/config reads through these functions, and layers below
// config (telemetry) are handed this one.
std::optional<std::string> raw(std::string_view name);

// The variable's value when set and valid UTF-8.
std::optional<std::string> read_utf8(std::string_view name);

// Boolean: 1/true/yes/on and 0/false/no/off in any case, trimmed.
bool flag(const Environment& env, std::string_view name, bool default_value);

// Whole seconds, an optional leading "+"; 0 and anything else unusable give the default.
Seconds secs(const Environment& env, std::string_view name, std::uint64_t default_secs);

// A whole positive number, an optional leading "+"; 0 and anything else unusable give the default.
std::uint64_t positive(const Environment& env, std::string_view name, std::uint64_t default_value);

// The silent readers of the desktop tools' variables: nothing is logged.
// An on-by-default switch: off exactly when the trimmed, ASCII-lower-cased
// value is "0", "no", "off" or "false".
bool switch_on(const Environment& env, std::string_view name);
// positive() without the warning.
std::uint64_t quiet_positive(const Environment& env, std::string_view name, std::uint64_t default_value);

}  // namespace tolvo::config::env

#endif  // TOLVO_SRC_CONFIG_ENV_H_
