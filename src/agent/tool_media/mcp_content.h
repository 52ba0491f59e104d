// The tool output text of an MCP tools/call result: its content blocks'
// texts, and images turned into a hybrid tool output (see hybrid.h). Shared
// by every tool whose results come from an MCP server.
//
// Thread-safe; images are written to the tool-media store.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_MCP_CONTENT_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_MCP_CONTENT_H_

#include <span>
#include <string>

#include "lib/json/strict.h"

namespace tolvo::agent::tool_media {

// Blocks in order: a string "text" gives that text; an image block ("type"
// "image", or "data" and "mimeType" on a block not of "type" "text") with
// non-empty "data" gives an image ("mimeType" default "image/png"); images
// inside a "text" (parse.h) are taken out of it; any other block but one of
// "type" "text" gives its compact JSON. Without images the
// texts joined by line feeds; with images a hybrid output. Never fails.
std::string mcp_content_to_tool_text(std::span<const json::OrderedJson> content);

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_MCP_CONTENT_H_
