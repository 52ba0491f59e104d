#include "src/agent/tools/mcp/computer_http/args.h"

#include <re2/re2.h>

#include "lib/base/utf8.h"

namespace tolvo::agent::tools::mcp::computer_http::args {

bool is_valid_element_token(std::string_view token) {
  static const RE2 kToken(R"(^s[0-9a-f]{8}:\d+$)");
  return RE2::FullMatch(utf8::trim(token), kToken);
}

std::string_view token_snapshot_id(std::string_view token) { return token.substr(0, token.find(':')); }

std::optional<uint32_t> snapshot_id_num(std::string_view snapshot_id) {
  if (!snapshot_id.starts_with('s')) return std::nullopt;
  std::string_view hex = snapshot_id.substr(1);
  if (hex.starts_with('+')) hex.remove_prefix(1);
  if (hex.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : hex) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace tolvo::agent::tools::mcp::computer_http::args
