// The one builder of FinalizeMessage requests. A turn's assistant message
// (src/runner/finalize.h) and a subagent child's message
// (src/agent/subagents/child_run.h) are finalised with the same fields.
//
// Plain functions; safe from any thread.
#ifndef TOLVO_SRC_MANAGER_FINALIZE_REQUEST_H_
#define TOLVO_SRC_MANAGER_FINALIZE_REQUEST_H_

#include <cstdint>
#include <string>

#include "proto/proto.h"

namespace tolvo::manager {

// The tokens a run used, as the manager stores them with the message.
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
};

// A message's final state.
struct MessageFinal {
  std::string session_id;
  std::string message_id;
  std::string status;  // "done", "paused", "stopped", ...
  std::string content;
  bool completed = false;
  std::string user_id;
  std::string model;
  std::string provider;
  TokenUsage usage;
};

proto::FinalizeMessageRequest finalize_request(MessageFinal final);

}  // namespace tolvo::manager

#endif  // TOLVO_SRC_MANAGER_FINALIZE_REQUEST_H_
