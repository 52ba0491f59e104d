// A run's cache of token counts over text_tokens (estimate.h), so a session
// whose every request repeats its earlier messages asks for each long text's
// count once. Below it, text_tokens counts through the process-wide cache of
// session::count_tokens, so a text is tokenized once in the process.
// Thread-safe.
#ifndef TOLVO_SRC_AGENT_TOKEN_CACHE_H_
#define TOLVO_SRC_AGENT_TOKEN_CACHE_H_

#include <cstdint>
#include <string_view>

#include "src/session/token_cache.h"

namespace tolvo::agent::history {

class TokenCache : public session::TokenCache {
 public:
  TokenCache();
};

// cache->tokens(text), or text_tokens(text) without a cache.
uint64_t counted_tokens(TokenCache* cache, std::string_view text);

}  // namespace tolvo::agent::history

#endif  // TOLVO_SRC_AGENT_TOKEN_CACHE_H_
