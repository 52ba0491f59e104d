/*
 * Converts raw MCP answers into the agent's own types: listed entries become McpToolInfo records,
 * and a call result becomes a text with an error flag. Unusable entries are dropped and unusable
 * fields ignored, so neither reader has an error path.
 */
#include "src/agent/tools/mcp/results.h"

#include "src/agent/tool_media/mcp_content.h"

namespace tolvo::agent::tools::mcp::results {

using json::OrderedJson;

std::vector<McpToolInfo> parse_tools_list(std::span<OrderedJson> entries) {
  std::vector<McpToolInfo> tools;
  for (OrderedJson& entry : entries) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    McpToolInfo tool;
    tool.name = name->get<std::string>();
    if (const auto d = entry.find("description"); d != entry.end() && d->is_string()) tool.description = d->get<std::string>();
    // Only a missing key gets the default schema; a present null is moved through as null.
    if (const auto in = entry.find("inputSchema"); in != entry.end()) {
      tool.input_schema = std::move(*in);
    } else {
      tool.input_schema = OrderedJson::object();
      tool.input_schema["type"] = "object";
      tool.input_schema["properties"] = OrderedJson::object();
    }
    if (const auto out = entry.find("outputSchema"); out != entry.end()) tool.output_schema = std::move(*out);
    tools.push_back(std::move(tool));
  }
  return tools;
}

std::pair<std::string, bool> parse_tool_call_result(const OrderedJson& result) {
  bool is_error = false;
  std::string text;
  if (result.is_object()) {
    const auto flag = result.find("isError");
    // Only a JSON boolean true sets the flag; the string "true" leaves it false.
    is_error = flag != result.end() && flag->is_boolean() && flag->get<bool>();
    if (const auto content = result.find("content"); content != result.end() && content->is_array()) {
      text = tool_media::mcp_content_to_tool_text(content->get_ref<const OrderedJson::array_t&>());
    }
  }
  // Also reached when content is an array that yields no text, so the caller still sees what the
  // server sent.
  if (text.empty()) text = json::dump(result);
  return {std::move(text), is_error};
}

}  // namespace tolvo::agent::tools::mcp::results
