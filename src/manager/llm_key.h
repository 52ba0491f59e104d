// The process-wide API key for the LLM proxy, and the one-per-key notice to
// the desktop application when the proxy rejects it.
//
// The key starts from LITELLM_API_KEY, else OPENAI_API_KEY, else a
// placeholder; set_llm_key control lines replace it. Nothing waits for a new
// key: runs that start after it arrives use it. Thread-safe: any thread may
// call any function; the state is created on first use.
#ifndef TOLVO_SRC_MANAGER_LLM_KEY_H_
#define TOLVO_SRC_MANAGER_LLM_KEY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tolvo::llm_key {

inline constexpr std::string_view kEmptyKeyError = "empty llm key";
// A key that could not travel in the Authorization header (CR, LF, NUL, ...).
inline constexpr std::string_view kInvalidKeyError = "llm key contains characters invalid in an HTTP header";
// Used when no key is configured; the proxy decides whether it is accepted.
inline constexpr std::string_view kPlaceholderKey = "sk-local-none";

// The key the state starts from: LITELLM_API_KEY, else OPENAI_API_KEY (each
// when set and valid UTF-8, untrimmed, empty included), else kPlaceholderKey.
std::string key_from_environment();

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
