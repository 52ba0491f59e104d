#include "lib/reporting/dsn.h"

#include <charconv>

#include <fmt/format.h>

namespace tolvo::reporting {
namespace {

constexpr std::string_view kErrPrefix = "invalid DSN: ";

std::unexpected<Error> dsn_error(std::string_view what) {
  return fail(std::string(kErrPrefix) + std::string(what));
}

bool is_default_port(const Dsn& d) {
  return (d.scheme == "http" && d.port == 80) || (d.scheme == "https" && d.port == 443);
}

bool has_bad_byte(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Result<Dsn> parse_dsn(std::string_view text) {
  if (has_bad_byte(text)) return dsn_error("contains blanks or control characters");
  Dsn d;
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos) return dsn_error("missing scheme");
  d.scheme = std::string(text.substr(0, colon));
  if (d.scheme != "http" && d.scheme != "https") return dsn_error("unsupported scheme");
  std::string_view rest = text.substr(colon + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    rest = rest.substr(0, rest.find_first_of("?#"));
  }

  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return dsn_error("missing public key");
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  const size_t ucolon = userinfo.find(':');
  d.public_key = std::string(userinfo.substr(0, ucolon));
  if (ucolon != std::string_view::npos) d.secret_key = std::string(userinfo.substr(ucolon + 1));
  if (d.public_key.empty()) return dsn_error("missing public key");

  std::string_view host = hostport;
  std::string_view port;
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return dsn_error("invalid host");
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return dsn_error("invalid host");
      port = after.substr(1);
    }
  } else if (const size_t pc = hostport.rfind(':'); pc != std::string_view::npos) {
    host = hostport.substr(0, pc);
    port = hostport.substr(pc + 1);
  }
  if (host.empty() || host == "[]") return dsn_error("missing host");
  d.host = std::string(host);
  d.port = d.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    int p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
      return dsn_error("invalid port");
    }
    d.port = p;
  }

  while (path.ends_with('/')) path.remove_suffix(1);
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos || last + 1 >= path.size()) {
    return dsn_error("missing project id");
  }
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  return d;
}

std::string Dsn::envelope_url() const {
  std::string port_part = is_default_port(*this) ? "" : fmt::format(":{}", port);
  return fmt::format("{}://{}{}{}/api/{}/envelope/", scheme, host, port_part, path, project_id);
}

std::string Dsn::auth_header(std::string_view client_name) const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}",
                              client_name, public_key);
  if (!secret_key.empty()) h += fmt::format(", sentry_secret={}", secret_key);
  return h;
}

}  // namespace tolvo::reporting
