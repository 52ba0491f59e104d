#include "src/agent/tool_media/parse.h"

#include "lib/base/utf8.h"

namespace tolvo::agent::tool_media {

std::optional<json::OrderedJson> parse_ordered(std::string_view text) {
  json::OrderedJson v = json::OrderedJson::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<std::pair<json::OrderedJson, std::string_view>> parse_leading_json_object(std::string_view text) {
  const std::string_view t = utf8::trim_start(text);
  if (t.empty() || (t[0] != '{' && t[0] != '[')) return std::nullopt;
  const char open = t[0];
  const char close = open == '{' ? '}' : ']';
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      std::optional<json::OrderedJson> head = parse_ordered(t.substr(0, i + 1));
      if (!head) return std::nullopt;
      return std::pair(std::move(*head), t.substr(i + 1));
    }
  }
  return std::nullopt;
}

}  // namespace tolvo::agent::tool_media
