// A parsed reporting DSN: "{scheme}://{public_key}[:{secret_key}]@{host}[:{port}]{/path}/{project_id}".
//
// The DSN holds the project's key and possibly a secret: it is never logged,
// and parse errors name what is wrong without echoing the text.
// Plain value type; safe to share between threads once built.
#ifndef TOLVO_LIB_REPORTING_DSN_H_
#define TOLVO_LIB_REPORTING_DSN_H_

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tolvo::reporting {

struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;
  std::string secret_key;  // usually empty
  std::string host;        // a bracketed IPv6 literal keeps its brackets
  int port = 0;            // explicit or the scheme's default
  std::string path;        // the prefix before the project id, without a trailing '/'
  std::string project_id;

  // The URL envelopes are posted to.
  std::string envelope_url() const;

  // The value of the X-Sentry-Auth header for `client_name` ("name/version").
  std::string auth_header(std::string_view client_name) const;
};

// Parses `text` as a DSN. Error texts never contain `text` or parts of it.
Result<Dsn> parse_dsn(std::string_view text);

}  // namespace tolvo::reporting

#endif  // TOLVO_LIB_REPORTING_DSN_H_
