// The one serializer of chat-completions requests: the JSON body the client
// sends, and the byte length of messages in that same wire form.
//
// Message lengths are counted by writing into a sink that only adds up bytes,
// so counting allocates nothing. Invalid UTF-8 in texts is written as U+FFFD.
// Pure functions; thread-safe.
#ifndef TOLVO_LIB_LLM_SERIALIZE_H_
#define TOLVO_LIB_LLM_SERIALIZE_H_

#include <cstddef>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/llm/request.h"

namespace tolvo::llm {

// The request body: compact JSON, fields in a fixed order, `extra` last.
std::string serialize_request(const Request& request);

// The wire form of one message (a user message with tool results becomes
// several wire messages, joined by commas).
std::string serialize_message(const Message& message);

// Bytes of `serialize_message(message)`, without building it.
size_t message_json_len(const Message& message);

// Bytes of the compact JSON array of `messages` ("[]" is 2).
size_t messages_json_len(std::span<const Message> messages);

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_SERIALIZE_H_
