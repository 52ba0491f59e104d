/*
 * Counts a text's tokens by the first means available: the known count if it belongs to this text,
 * then the next counter, then text_tokens() when there is none.
 */
#include "src/agent/token_cache.h"

#include "src/agent/estimate.h"

namespace tolvo::agent::history {

TokenCache::TokenCache() : session::TokenCache(text_tokens) {}

uint64_t KnownText::tokens(std::string_view text) {
  if (session::holds_text(text, known_)) return known_->tokens;
  return counted_tokens(next_, text);
}

uint64_t counted_tokens(TokenCounter* counter, std::string_view text) {
  return counter != nullptr ? counter->tokens(text) : text_tokens(text);
}

}  // namespace tolvo::agent::history
