#include "src/manager/channel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "src/manager/client.h"
#include "src/telemetry/capture.h"

namespace tolvo::manager::client {
namespace {

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"WORKSPACE_MANAGER_GRPC_ADDR", "WORKSPACE_MANAGER_ACTOR_ADDR", "SECURE"}) {
      unsetenv(v);
    }
    telemetry::install_capture(lines_, *telemetry::Filter::parse("debug"));
  }
  void TearDown() override {
    unsetenv("SECURE");
    static telemetry::CapturedLines sink;
    telemetry::install_capture(sink);
  }
  telemetry::CapturedLines lines_;
};

TEST_F(ChannelTest, AddressFallbacks) {
  EXPECT_EQ(resolve_addr(std::nullopt), kDefaultAddr);
  setenv("WORKSPACE_MANAGER_ACTOR_ADDR", "actor:1", 1);
  EXPECT_EQ(resolve_addr(std::nullopt), "actor:1");
  setenv("WORKSPACE_MANAGER_GRPC_ADDR", "  grpc-host:2 \t", 1);
  EXPECT_EQ(resolve_addr(std::string("   ")), "grpc-host:2");
  EXPECT_EQ(resolve_addr(std::string(" explicit:3 ")), "explicit:3");
  setenv("WORKSPACE_MANAGER_GRPC_ADDR", " ", 1);
  EXPECT_EQ(resolve_addr(std::nullopt), "actor:1");
}

TEST_F(ChannelTest, SecureValues) {
  struct Case {
    std::optional<std::string> value;
    TlsMode mode;
    bool warns;
  } cases[] = {
      {std::nullopt, TlsMode::Plain, false}, {" YES ", TlsMode::Tls, false},
      {"1", TlsMode::Tls, false},            {"On", TlsMode::Tls, false},
      {"Off", TlsMode::Plain, false},        {"false", TlsMode::Plain, false},
      {"", TlsMode::Plain, true},            {"2", TlsMode::Plain, true},
      {"enabled", TlsMode::Plain, true},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("SECURE", c.value->c_str(), 1);
    } else {
      unsetenv("SECURE");
    }
    size_t before = lines_.grep("unknown SECURE value").size();
    EXPECT_EQ(resolve_tls_mode(), c.mode) << c.value.value_or("<unset>");
    EXPECT_EQ(lines_.grep("unknown SECURE value").size(), before + (c.warns ? 1 : 0));
  }
}

TEST_F(ChannelTest, Endpoints) {
  Result<Endpoint> plain = build_endpoint_with_mode("127.0.0.1:4456", TlsMode::Plain);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->uri, "http://127.0.0.1:4456");
  EXPECT_EQ(plain->target, "127.0.0.1:4456");
  Result<Endpoint> tls = build_endpoint_with_mode("host.example:443", TlsMode::Tls);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->uri, "https://host.example:443");
  EXPECT_TRUE(build_endpoint_with_mode("[::1]:50051", TlsMode::Plain));

  for (const char* bad : {"http://host:1", "host:port", "host name:1", "", "a:1:2", "h:99999"}) {
    Result<Endpoint> e = build_endpoint_with_mode(bad, TlsMode::Plain);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), std::string("invalid workspace manager address: http://") + bad);
  }
  EXPECT_FALSE(lines_.grep("workspace manager endpoint built").empty());
}

TEST_F(ChannelTest, ConstructionIsLazyAndChecksTheToken) {
  // Nothing listens on port 1: construction still succeeds, without dialling.
  auto c = WorkspaceManagerClient::connect_lazy_with_token(std::string("127.0.0.1:1"), "tok\n");
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_EQ((*c)->token().header(), "tok");
  EXPECT_FALSE(lines_.grep("building lazy workspace manager client").empty());

  for (const char* bad : {"to\rk", "to\tk", "t\xc3\xa9"}) {
    auto refused = WorkspaceManagerClient::connect_lazy_with_token(std::string("127.0.0.1:1"), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kInvalidTokenError);
  }
  auto scheme = WorkspaceManagerClient::connect_lazy_with_token(std::string("http://h:1"), "t");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "invalid workspace manager address: http://http://h:1");

  setenv("SECURE", "true", 1);
  auto tls = WorkspaceManagerClient::connect_lazy_with_token(std::string("127.0.0.1:1"), "t");
  EXPECT_TRUE(tls) << tls.error().chain();
}

// An unreadable root-certificate file fails the TLS channel, and the error
// keeps why: the file and its errno stay in the chain.
TEST_F(ChannelTest, UnreadableRootsKeepTheirReason) {
  const char* missing = "/nonexistent/roots.pem";
  setenv("SSL_CERT_FILE", missing, 1);
  Result<Endpoint> endpoint = build_endpoint_with_mode("127.0.0.1:1", TlsMode::Tls);
  ASSERT_TRUE(endpoint);
  auto channel = make_channel(*endpoint);
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "failed to configure TLS for workspace manager");
  EXPECT_NE(channel.error().chain().find(std::string("read ") + missing), std::string::npos)
      << channel.error().chain();
  const IoError* io = channel.error().find<IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->code, ENOENT);
}

}  // namespace
}  // namespace tolvo::manager::client
