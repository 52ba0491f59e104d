/*
 * Turns one flag and three optional strings into the JSON that switches a model's reasoning on.
 * Each string is trimmed before use, so a blank one falls through to the next source like an
 * absent one. Both "none" checks run after those fallbacks, which is how a default effort of
 * "none" can also turn reasoning off.
 */
#include "src/agent/build/reasoning.h"

#include <string_view>

#include "lib/base/utf8.h"

namespace tolvo::agent::build::reasoning {
namespace {

// The trimmed text, or empty when absent; ill-formed bytes become U+FFFD.
std::string trimmed(const std::optional<std::string>& s) {
  if (!s) return {};
  if (utf8::is_valid(*s)) return std::string(utf8::trim(*s));
  std::string repaired = utf8::lossy(*s);
  return std::string(utf8::trim(repaired));
}

bool is_none(std::string_view s) { return utf8::ascii_lower(s) == "none"; }

}  // namespace

std::optional<nlohmann::ordered_json> reasoning_params(bool thinking, const std::optional<std::string>& effort,
                                                       const std::optional<std::string>& parameter,
                                                       const std::optional<std::string>& default_effort) {
  if (!thinking) return std::nullopt;
  std::string name = trimmed(parameter);
  if (name.empty()) name = "reasoning";
  if (is_none(name)) return std::nullopt;
  std::string level = trimmed(effort);
  if (level.empty()) level = trimmed(default_effort);
  if (level.empty()) level = "medium";
  if (is_none(level)) return std::nullopt;

  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  // Only the comparison folds case. The key written is the literal, so "Reasoning_EFFORT" still
  // yields "reasoning_effort".
  if (utf8::ascii_lower(name) == "reasoning_effort") {
    params["reasoning_effort"] = level;
  } else {
    nlohmann::ordered_json inner = nlohmann::ordered_json::object();
    inner["enabled"] = true;
    inner["effort"] = level;
    params["reasoning"] = std::move(inner);
  }
  return params;
}

}  // namespace tolvo::agent::build::reasoning
