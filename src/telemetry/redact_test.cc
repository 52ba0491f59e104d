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

}  // namespace
}  // namespace tolvo::telemetry
