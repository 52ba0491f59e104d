#include "src/telemetry/redact.h"

namespace tolvo::telemetry {
namespace {

constexpr std::string_view kMask = "***";

// Bytes that end a URL's authority (the part after "://").
bool ends_authority(unsigned char c) {
  return c <= 0x20 || c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`' || c == 0x7f;
}

}  // namespace

std::string redact_credentials(std::string_view s) {
  if (s.find("://") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    const size_t sep = s.find("://", pos);
    if (sep == std::string_view::npos) break;
    const size_t start = sep + 3;
    size_t end = start;
    while (end < s.size() && !ends_authority(static_cast<unsigned char>(s[end]))) ++end;
    const std::string_view authority = s.substr(start, end - start);
    const size_t at = authority.rfind('@');
    out.append(s.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      out.append(kMask);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace tolvo::telemetry
