// Removes credentials from texts before they are logged or reported: the
// user-information part of any URL ("https://x-access-token:T@host" becomes
// "https://***@host"), the values of the query parameters access_token, token,
// api_key and key ("?access_token=T" becomes "?access_token=***"), and the
// token after "Bearer ".
//
// Pure; safe from any thread.
#ifndef TOLVO_SRC_TELEMETRY_REDACT_H_
#define TOLVO_SRC_TELEMETRY_REDACT_H_

#include <string>
#include <string_view>

namespace tolvo::telemetry {

// `s` with every credential named above replaced by "***".
std::string redact_credentials(std::string_view s);

// False when `s` holds nothing redact_credentials() would change (no "://",
// no query separator, no "Bearer "): a cheap test before the copy.
bool may_hold_credentials(std::string_view s);

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_REDACT_H_
