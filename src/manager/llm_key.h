// The process-wide API key for the LLM proxy, and the one-per-key notice to
// the desktop application when the proxy rejects it.
//
// The key starts from the settings' llm_api_key (init, at start-up), else a
// placeholder; set_llm_key control lines replace it. Nothing waits for a new
// key: runs that start after it arrives use it. Thread-safe: any thread may
// call any function; the state is created on first use.
#ifndef TOLVO_SRC_MANAGER_LLM_KEY_H_
#define TOLVO_SRC_MANAGER_LLM_KEY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "src/config/settings.h"

namespace tolvo::llm_key {

inline constexpr std::string_view kEmptyKeyError = "empty llm key";
// A key that could not travel in the Authorization header (CR, LF, NUL, ...).
inline constexpr std::string_view kInvalidKeyError = "llm key contains characters invalid in an HTTP header";
// Used when no key is configured; the proxy decides whether it is accepted.
inline constexpr std::string_view kPlaceholderKey = "sk-local-none";

// The key the process starts with: the settings' llm_api_key (untrimmed,
// empty included), else kPlaceholderKey.
std::string initial_key(const config::Settings& settings);

// Makes initial_key(settings) the current key, keeping the generation; the
// binaries call it once at start-up, before any run.
void init(const config::Settings& settings);

// A copy of the current key.
std::string current();

// Replaces the key with the trimmed `key`; the new generation, or
// kEmptyKeyError / kInvalidKeyError (nothing changes then).
Result<uint64_t> set(std::string_view key);

// Whether `error_text` reads as a rejected key.
bool is_rejection(std::string_view error_text);

// Writes the llm_key_expired line when `error_text` is a rejection and this
// key generation has not been reported yet.
void report_rejection(std::string_view error_text);

}  // namespace tolvo::llm_key

#endif  // TOLVO_SRC_MANAGER_LLM_KEY_H_
