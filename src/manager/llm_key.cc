/*
 * Keeps one key and one counter for the whole process. set() stores a checked key under the
 * exclusive lock and then advances the counter, while current() copies the key out under a shared
 * lock. report_rejection() matches an error's text and compares the counter with the one last
 * reported, so repeats under an unchanged counter stay silent.
 */
#include "src/manager/llm_key.h"

#include <atomic>
#include <limits>
#include <optional>
#include <mutex>
#include <shared_mutex>

#include "lib/base/utf8.h"
#include "lib/http/client.h"
#include "src/error_public/classify.h"
#include "src/telemetry/log.h"
#include "src/telemetry/stdout.h"

namespace tolvo::llm_key {

namespace {

constexpr std::string_view kTarget = "tolvo::llm_key";
constexpr std::string_view kRejectedLog = "llm key rejected, requesting refresh from host";
constexpr std::string_view kExpiredLine = R"({"type":"llm_key_expired"})";
// Phrases must be lower case, since is_rejection() searches a lowered copy of the text.
constexpr std::string_view kRejectionPhrases[] = {
    "unauthorized",         "invalid api key", "authentication_error",
    "authentication error", "expired key",     "expiredkeyerror",
};

struct State {
  std::shared_mutex mu;
  std::string key{kPlaceholderKey};  // guarded by mu
  std::atomic<uint64_t> generation{0};
};

State& state() {
  static State s;
  return s;
}

// The generation whose rejection was last written; no generation reaches the
// initial value, so the first rejection always counts.
std::atomic<uint64_t> last_reported{std::numeric_limits<uint64_t>::max()};

}  // namespace

std::string initial_key(const config::Settings& settings) {
  return settings.llm_api_key.value_or(std::string(kPlaceholderKey));
}

void init(const config::Settings& settings) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.key = initial_key(settings);
}

std::string current() {
  State& s = state();
  std::shared_lock lock(s.mu);
  return s.key;
}

Result<uint64_t> set(std::string_view key) {
  // Trimming comes before the header check, so a trailing newline is dropped while one inside the
  // key is refused.
  std::string_view trimmed = utf8::trim(key);
  if (trimmed.empty()) return fail(std::string(kEmptyKeyError));
  if (!http::validate_header_value(trimmed)) return fail(std::string(kInvalidKeyError));
  State& s = state();
  {
    std::unique_lock lock(s.mu);
    s.key = std::string(trimmed);
  }
  // fetch_add returns the old value; the first successful set() therefore yields 1.
  return s.generation.fetch_add(1) + 1;
}

bool is_rejection(std::string_view error_text) {
  std::string lower = utf8::ascii_lower(error_text);
  for (std::string_view phrase : kRejectionPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  // The number is not in the phrase list because a plain substring search would also find it in
  // "4011".
  return error_public::has_status(lower, "401");
}

void report_rejection(std::string_view error_text) {
  if (!is_rejection(error_text)) return;
  uint64_t g = state().generation.load();
  // Recording and comparing are one atomic step: when two threads both carry 3 and the old value
  // is 2, one gets 2 and writes, the other gets 3 and returns.
  if (last_reported.exchange(g) == g) return;
  log::warn(kTarget, kRejectedLog, {{"generation", static_cast<unsigned long long>(g)}});
  telemetry::write_line(kExpiredLine);
}

}  // namespace tolvo::llm_key
