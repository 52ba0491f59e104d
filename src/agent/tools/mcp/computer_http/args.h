// Element tokens and snapshot ids of the desktop host: a token is the
// snapshot id ("s" and eight lower-case hexadecimal digits), a colon and an
// element index, e.g. "s0000000b:1". The repairs of the model's desktop
// arguments live beside these.
//
// Pure functions; thread-safe (the token expression is compiled once).
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_ARGS_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_ARGS_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvo::agent::tools::mcp::computer_http::args {

// True when the trimmed text matches ^s[0-9a-f]{8}:\d+$.
bool is_valid_element_token(std::string_view token);

// The text before a token's first colon (the whole text without one).
std::string_view token_snapshot_id(std::string_view token);

// The number an id "s{hex}" spells (either case, one leading "+"), when it
// fits 32 bits; none for anything else.
std::optional<uint32_t> snapshot_id_num(std::string_view snapshot_id);

}  // namespace tolvo::agent::tools::mcp::computer_http::args

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_ARGS_H_
