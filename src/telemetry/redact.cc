#include "src/telemetry/redact.h"

#include <array>

namespace tolvo::telemetry {
namespace {

constexpr std::string_view kMask = "***";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::array<std::string_view, 4> kSecretParams = {"access_token", "token", "api_key",
                                                            "key"};

// Bytes that end a URL's authority (the part after "://").
bool ends_authority(unsigned char c) {
  return c <= 0x20 || c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`' || c == 0x7f;
}

// Bytes that end a query parameter's value.
bool ends_query_value(unsigned char c) {
  return c <= 0x20 || c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`' || c == 0x7f;
}

// Bytes of a bearer token (RFC 6750 b64token).
bool in_bearer_token(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Replaces the user information of every URL in `s`.
std::string mask_user_info(std::string_view s) {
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

// Replaces the value of every "?name=" or "&name=" parameter whose name is a
// credential.
std::string mask_query_secrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  size_t i = 0;
  while ((i = s.find_first_of("?&", i)) != std::string_view::npos) {
    const size_t name_start = i + 1;
    const size_t eq = s.find('=', name_start);
    if (eq == std::string_view::npos) break;
    const std::string_view name = s.substr(name_start, eq - name_start);
    bool secret = false;
    for (std::string_view p : kSecretParams) secret = secret || ascii_iequals(name, p);
    if (!secret) {
      i = name_start;
      continue;
    }
    size_t end = eq + 1;
    while (end < s.size() && !ends_query_value(static_cast<unsigned char>(s[end]))) ++end;
    out.append(s.substr(pos, eq + 1 - pos));
    if (end > eq + 1) out.append(kMask);
    pos = i = end;
  }
  out.append(s.substr(pos));
  return out;
}

// Replaces the token after every "Bearer ".
std::string mask_bearer_tokens(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  size_t i = 0;
  while ((i = s.find(kBearer, i)) != std::string_view::npos) {
    const size_t start = i + kBearer.size();
    size_t end = start;
    while (end < s.size() && in_bearer_token(static_cast<unsigned char>(s[end]))) ++end;
    out.append(s.substr(pos, start - pos));
    if (end > start) out.append(kMask);
    pos = i = end;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

std::string redact_credentials(std::string_view s) {
  if (!may_hold_credentials(s)) return std::string(s);
  return mask_bearer_tokens(mask_query_secrets(mask_user_info(s)));
}

bool may_hold_credentials(std::string_view s) {
  return s.find_first_of("?&") != std::string_view::npos || s.find("://") != std::string_view::npos ||
         s.find(kBearer) != std::string_view::npos;
}

}  // namespace tolvo::telemetry
