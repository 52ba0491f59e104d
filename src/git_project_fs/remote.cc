#include "src/git_project_fs/remote.h"

#include "lib/base/utf8.h"

namespace tolvo::git_project_fs::remote {
namespace {

constexpr std::string_view kPrefix = "https://x-access-token:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return utf8::lossy(out);
}

}  // namespace

std::optional<InstallationAuth> parse_installation_auth_url(std::string_view url) {
  url = utf8::trim(url);
  if (url.size() <= 22 || !url.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = url.substr(kPrefix.size());
  const size_t at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return InstallationAuth{percent_decode(rest.substr(0, at)), "https://" + std::string(rest.substr(at + 1))};
}

}  // namespace tolvo::git_project_fs::remote
