// What the desktop host answers, made safe to read and to pass on: a member
// lookup that tolerates any JSON, and the removal of 0x01 marker bytes from
// everything that may reach the model. Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_HOST_REPLY_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_HOST_REPLY_H_

#include <expected>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/strict.h"

namespace tolvo::agent::tools::mcp::computer_http::reply {

// The member `key` of `object`; null when `object` is not an object or has
// no such member.
const json::OrderedJson* member(const json::OrderedJson& object, std::string_view key);

// `value` with 0x01 replaced in every string and key, in place; an object
// is rebuilt only when one of its keys holds the byte.
void neutralize_json(json::OrderedJson& value);

// A failure whose text came from the host, without its 0x01 bytes.
std::unexpected<Error> host_failure(std::string_view text);

}  // namespace tolvo::agent::tools::mcp::computer_http::reply

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_HOST_REPLY_H_
