/*
 * Chooses a model's compaction settings from the configured map first, then the built-in table,
 * then a general default.
 */
#include "src/config/config.h"

#include <array>
#include <utility>

namespace tolvo {
namespace {

constexpr std::uint64_t kDefaultContextWindow = 128000;
constexpr std::uint8_t kDefaultThresholdPct = 80;

constexpr std::array<std::pair<std::string_view, std::uint64_t>, 5> kContextWindows = {{
    {"gpt-4o", 128000},
    {"gpt-5-mini", 300000},
    {"gpt-4o-mini", 128000},
    {"claude-3-opus-20240229", 200000},
    {"claude-3-5-sonnet-20241022", 200000},
}};

}  // namespace

ModelCompaction Config::resolve_model_compaction(std::string_view model) const {
  if (model_compaction && !model_compaction->empty()) {
    // A configured entry is returned whole; no field is filled in from the table or the defaults.
    if (auto it = model_compaction->find(model); it != model_compaction->end()) return it->second;
  }
  // Names must match exactly: "gpt-5-mini" gives 300000 and 80, while the same name with a suffix
  // falls through to 128000 and 80.
  for (const auto& [name, window] : kContextWindows) {
    if (name == model) return {window, kDefaultThresholdPct, true};
  }
  return {kDefaultContextWindow, kDefaultThresholdPct, true};
}

}  // namespace tolvo
