// The proxies of an HTTP client: the values of the standard proxy variables,
// which the caller reads from its environment and hands to the client, and
// the choice among them for one URL. Plain values; any thread.
#ifndef TOLVO_LIB_HTTP_PROXIES_H_
#define TOLVO_LIB_HTTP_PROXIES_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::http {

// The standard proxy variables as curl reads them from an environment, each
// nullopt when unset. A request goes through its scheme's variable when that
// is set (http_proxy for http, https_proxy for https), else through
// all_proxy; a set but empty one means no proxy. Hosts that no_proxy matches
// are reached directly.
struct Proxies {
  std::optional<std::string> http_proxy{};   // http_proxy (curl reads no upper-case form)
  std::optional<std::string> https_proxy{};  // https_proxy, else HTTPS_PROXY
  std::optional<std::string> all_proxy{};    // all_proxy, else ALL_PROXY
  std::optional<std::string> no_proxy{};     // no_proxy, else NO_PROXY
  friend bool operator==(const Proxies&, const Proxies&) = default;
};

// The proxy variables through `lookup` (a variable's bytes, nullopt when
// unset), the lower-case name first as curl reads them.
Proxies read_proxies(const std::function<std::optional<std::string>(const char* name)>& lookup);

// The proxy of `proxies` for `url`; empty for none.
std::string proxy_for(const Proxies& proxies, std::string_view url);

}  // namespace tolvo::http

#endif  // TOLVO_LIB_HTTP_PROXIES_H_
