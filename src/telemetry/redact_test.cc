#include "src/telemetry/redact.h"

#include <gtest/gtest.h>

namespace tolvo::telemetry {
namespace {

TEST(Redact, UrlCredentials) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"no url here", "no url here"},
      {"https://github.com/o/r.git", "https://github.com/o/r.git"},
      {"https://x-access-token:ghs_abc@github.com/o/r.git", "https://***@github.com/o/r.git"},
      {"fetch 'http://u:p@h:8/x' failed; retry http://k@h2", "fetch 'http://***@h:8/x' failed; retry http://***@h2"},
      {"http://a@b@host/p", "http://***@host/p"},
      {"mail user@example.com", "mail user@example.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_credentials(c.in), c.want) << c.in;
}

TEST(Redact, QueryAndBearerCredentials) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://x?access_token=T", "https://x?access_token=***"},
      {"GET https://x/p?page=2&token=T&sort=a#f", "GET https://x/p?page=2&token=***&sort=a#f"},
      {"https://x?API_KEY=T1&key=T2 done", "https://x?API_KEY=***&key=*** done"},
      {"https://x?monkey=1&tokens=2&key=", "https://x?monkey=1&tokens=2&key="},
      {"https://u:p@x?q=1&access_token=T", "https://***@x?q=1&access_token=***"},
      {"Authorization: Bearer T", "Authorization: Bearer ***"},
      {"\"Bearer ab.c-d_e+f/g==\", next", "\"Bearer ***\", next"},
      {"what? a=b & c", "what? a=b & c"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_credentials(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolvo::telemetry
