#include "lib/reporting/dsn.h"

#include <gtest/gtest.h>

namespace tolvo::reporting {
namespace {

TEST(Dsn, ParsesAndBuildsTheEnvelopeUrl) {
  struct Case {
    std::string text;
    std::string url;
    std::string key;
    std::string secret;
  } cases[] = {
      {"https://abc@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/", "abc", ""},
      {"http://k@127.0.0.1:8123/1", "http://127.0.0.1:8123/api/1/envelope/", "k", ""},
      {"https://k:s3cr3t@host:443/prefix/path/7/", "https://host/prefix/path/api/7/envelope/", "k",
       "s3cr3t"},
      {"http://k@[::1]:9000/3", "http://[::1]:9000/api/3/envelope/", "k", ""},
  };
  for (const Case& c : cases) {
    auto d = parse_dsn(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->envelope_url(), c.url);
    EXPECT_EQ(d->public_key, c.key);
    EXPECT_EQ(d->secret_key, c.secret);
  }
  auto d = parse_dsn("https://pub:sec@h/1");
  EXPECT_EQ(d->auth_header("c/1"),
            "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, sentry_secret=sec");
}

TEST(Dsn, ErrorsNeverEchoTheText) {
  const char* bad[] = {
      "not a dsn secretvalue",
      "ftp://secretkey@host/1",
      "https://host-with-no-key-secret/1",
      "https://:secretpw@host/1",
      "https://secretkey@/1",
      "https://secretkey@host:99999/1",
      "https://secretkey@host",
      "https://secretkey@host/",
      "secretkey@host/1",
  };
  for (const char* text : bad) {
    auto d = parse_dsn(text);
    ASSERT_FALSE(d.has_value()) << text;
    const std::string msg = d.error().chain();
    EXPECT_TRUE(msg.starts_with("invalid DSN: ")) << msg;
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace tolvo::reporting
