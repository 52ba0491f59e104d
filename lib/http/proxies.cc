/*
 * Collects proxy settings through a caller-supplied lookup and picks the proxy for a URL by its
 * scheme alone; no_proxy is gathered but not consulted in that choice.
 */
#include "lib/http/proxies.h"

#include "lib/base/utf8.h"

namespace tolvo::http {

Proxies read_proxies(const std::function<std::optional<std::string>(const char* name)>& lookup) {
  const auto either = [&lookup](const char* lower, const char* upper) {
    std::optional<std::string> v = lookup(lower);
    // Tests presence, not content: a lower-case variable set to nothing still hides the upper-case
    // one.
    return v ? v : lookup(upper);
  };
  return {.http_proxy = lookup("http_proxy"),
          .https_proxy = either("https_proxy", "HTTPS_PROXY"),
          .all_proxy = either("all_proxy", "ALL_PROXY"),
          .no_proxy = either("no_proxy", "NO_PROXY")};
}

std::string proxy_for(const Proxies& proxies, std::string_view url) {
  const size_t end = url.find("://");
  const std::string scheme = utf8::ascii_lower(end == std::string_view::npos ? "http" : url.substr(0, end));
  const std::optional<std::string>& own = scheme == "http"    ? proxies.http_proxy
                                          : scheme == "https" ? proxies.https_proxy
                                                              : proxies.all_proxy;
  // An empty https_proxy is returned as it is, so it switches off all_proxy for https.
  return own.value_or(proxies.all_proxy.value_or(""));
}

}  // namespace tolvo::http
