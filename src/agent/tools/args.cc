/*
 * Reads a bare `null` as no arguments and leaves other text to parse_record.
 */
#include "src/agent/tools/args.h"

#include "lib/base/utf8.h"

namespace tolvo::agent::tools {

Result<json::Json> parse_arguments(std::string_view text) {
  if (utf8::trim(text) == "null") return json::Json::object();
  return json::parse_record(text);
}

}  // namespace tolvo::agent::tools
