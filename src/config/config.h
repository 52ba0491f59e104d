// The runner's settings, and the compaction settings of a model.
//
// Plain values: safe to share read-only between threads.
#ifndef TOLVO_SRC_CONFIG_CONFIG_H_
#define TOLVO_SRC_CONFIG_CONFIG_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/config/settings.h"

namespace tolvo {

// When and how a model's sessions are compacted.
struct ModelCompaction {
  std::uint64_t context_window = 0;  // tokens
  std::uint8_t threshold_pct = 0;    // percentage of the context window
  bool enabled = false;

  friend bool operator==(const ModelCompaction&, const ModelCompaction&) = default;
};

struct Config {
  config::Settings settings;  // read from the environment at start-up
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<unsigned> turn_count;             // the runner's turn limit
  std::optional<std::uint64_t> read_limit_bytes;
  std::optional<std::string> default_reasoning_effort;
  std::optional<std::filesystem::path> skill_dir;
  bool read_dedup = false;
  std::optional<bool> sandbox_os;    // shell commands in the OS jail; unset: on
  std::optional<std::string> shell;  // unset: the sandbox's default shell
  std::optional<bool> subagents;     // dispatch_subagents offered; unset: on
  // dispatch_subagents: the cap on children per call (5 when unset), and
  // overrides of every role's turn limit and budget in seconds.
  std::optional<std::uint64_t> subagent_max_parallelism;
  std::optional<std::uint64_t> subagent_max_turns;
  std::optional<std::uint64_t> subagent_wall_clock_secs;
  // Per-model overrides; absent by default, so the built-in table decides.
  std::optional<std::map<std::string, ModelCompaction, std::less<>>> model_compaction;

  // The compaction settings for `model` (exact, case-sensitive name).
  ModelCompaction resolve_model_compaction(std::string_view model) const;
};

}  // namespace tolvo

#endif  // TOLVO_SRC_CONFIG_CONFIG_H_
