// The user-facing error classifier. Every error text shown to a user or a
// model passes through classify(), which turns raw error text (stack traces,
// status dumps, paths, credentials) into one short fixed sentence, or lets a
// short harmless text through trimmed. Texts carrying the pause or denial
// markers pass through untouched.
//
// Pure text processing: no state, no I/O, safe from any thread.
#ifndef TOLVO_SRC_ERROR_PUBLIC_CLASSIFY_H_
#define TOLVO_SRC_ERROR_PUBLIC_CLASSIFY_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvo::error_public {

enum class ErrorKind { Git, Run, File, Other };

// The longest raw text shown as it is in a tool context; a longer one gives
// way to the generic message.
inline constexpr size_t kToolTextLimit = 2000;

// The public text for the raw error `raw` of `kind`; `tool_context` is true
// when the text is a tool result the model will read. Never fails.
std::string classify(ErrorKind kind, std::string_view raw, bool tool_context);

// True when the lower-cased text `lower` (or the trimmed text `trimmed`, case
// unchanged) shows internals that must not reach a user.
bool looks_internal(std::string_view lower, std::string_view trimmed, bool tool_context);

// True when `status` (e.g. "401") occurs in `text` with no Unicode letter or
// digit directly before or after it.
bool has_status(std::string_view text, std::string_view status);

// The generic message of `kind` for the lower-cased text `lower`.
std::string_view fallback(ErrorKind kind, std::string_view lower, bool tool_context);

}  // namespace tolvo::error_public

#endif  // TOLVO_SRC_ERROR_PUBLIC_CLASSIFY_H_
