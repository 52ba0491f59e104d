// Reading a tool call's arguments text as a strict record. The agent loop
// checks only JSON syntax, so every built-in tool's typed parsing starts here.
//
// Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_ARGS_H_
#define TOLVO_SRC_AGENT_TOOLS_ARGS_H_

#include <string_view>

#include "lib/base/error.h"
#include "lib/json/strict.h"

namespace tolvo::agent::tools {

// The failure text of arguments that do not parse, filled with the reader's message.
inline constexpr std::string_view kBadArguments = "failed to parse tool arguments: {}";

// `text` as a JSON object with unique top-level keys; the trimmed text "null"
// reads as an empty object. Typed fields then come from lib/json's getters.
Result<json::Json> parse_arguments(std::string_view text);

}  // namespace tolvo::agent::tools

#endif  // TOLVO_SRC_AGENT_TOOLS_ARGS_H_
