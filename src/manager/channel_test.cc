/*
 * Checks how addresses, TLS modes and endpoints are chosen, that a channel is built without
 * dialling, and which options its sockets carry. The fixture loads settings from variables given
 * in the test and captures log output, so cases can assert on returned values and on what was
 * logged. Most cases need no server. The last one listens on loopback, makes the channel dial it,
 * then finds the dialling socket among this process's own descriptors and reads its options back
 * with getsockopt.
 */
#include "src/manager/channel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/manager/client.h"
#include "src/telemetry/capture.h"

namespace tolvo::manager::client {
namespace {

class ChannelTest : public ::testing::Test {
 protected:
  // The settings loaded from an environment of `vars`.
  static config::Settings settings(config::Environment::Vars vars) {
    return config::Settings::load(std::make_shared<const config::Environment>(std::move(vars)));
  }
  // The capture is at debug level because build_endpoint_with_mode logs its endpoint with
  // log::debug. gtest makes a new fixture object per test, so lines do not carry over from one
  // test to the next.
  telemetry::LogCapture lines_{*telemetry::Filter::parse("debug")};
};

TEST_F(ChannelTest, AddressFallbacks) {
  // Default-constructed settings have no manager_addr, which leaves only the built-in default.
  EXPECT_EQ(resolve_addr(std::nullopt, {}), kDefaultAddr);
  EXPECT_EQ(resolve_addr(std::nullopt, settings({{"WORKSPACE_MANAGER_ACTOR_ADDR", "actor:1"}})), "actor:1");
  // With both variables set, the GRPC one wins. Its value is trimmed while the settings load,
  // since resolve_addr trims only the explicit address.
  const config::Settings both =
      settings({{"WORKSPACE_MANAGER_ACTOR_ADDR", "actor:1"}, {"WORKSPACE_MANAGER_GRPC_ADDR", "  grpc-host:2 \t"}});
  // Three spaces trim to nothing, so the explicit address counts as absent and the settings
  // decide.
  EXPECT_EQ(resolve_addr(std::string("   "), both), "grpc-host:2");
  EXPECT_EQ(resolve_addr(std::string(" explicit:3 "), both), "explicit:3");
  // A blank GRPC variable does not hide the ACTOR one.
  EXPECT_EQ(resolve_addr(std::nullopt, settings({{"WORKSPACE_MANAGER_ACTOR_ADDR", "actor:1"},
                                                 {"WORKSPACE_MANAGER_GRPC_ADDR", " "}})),
            "actor:1");
}

TEST_F(ChannelTest, SecureValues) {
  struct Case {
    std::optional<std::string> value;
    bool secure;
    // Whether loading logs the value as unknown. "2" and "enabled" do so and leave TLS off, while
    // an unset variable leaves it off silently.
    bool warns;
  } cases[] = {
      {std::nullopt, false, false}, {" YES ", true, false}, {"1", true, false},
      {"On", true, false},          {"Off", false, false},  {"false", false, false},
      {"", false, true},            {"2", false, true},     {"enabled", false, true},
  };
  for (const Case& c : cases) {
    config::Environment::Vars vars;
    if (c.value) vars.emplace("SECURE", *c.value);
    // The capture keeps growing over the loop, so each case compares the count with the one taken
    // just before its own load.
    size_t before = lines_.grep("unknown SECURE value").size();
    const config::Settings s = settings(std::move(vars));
    EXPECT_EQ(s.secure, c.secure) << c.value.value_or("<unset>");
    EXPECT_EQ(lines_.grep("unknown SECURE value").size(), before + (c.warns ? 1 : 0));
    Result<Endpoint> endpoint = build_endpoint("127.0.0.1:1", s);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->mode, c.secure ? TlsMode::Tls : TlsMode::Plain) << c.value.value_or("<unset>");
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
  // In a bracketed literal the port colon is the one right after the closing bracket, so the
  // colons inside do not count as a second port separator.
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
  auto c = WorkspaceManagerClient::connect_lazy_with_token({}, std::string("127.0.0.1:1"), "tok\n");
  ASSERT_TRUE(c) << c.error().chain();
  // The trailing newline of "tok\n" is gone from the header value, as it would be for a token read
  // from a text file.
  EXPECT_EQ((*c)->token().header(), "tok");
  EXPECT_FALSE(lines_.grep("building lazy workspace manager client").empty());

  // A control character inside the token, or a byte outside ASCII, refuses it. The address is
  // valid here, so the error can come only from the token.
  for (const char* bad : {"to\rk", "to\tk", "t\xc3\xa9"}) {
    auto refused = WorkspaceManagerClient::connect_lazy_with_token({}, std::string("127.0.0.1:1"), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kInvalidTokenError);
  }
  // The scheme is put in front before the check, so an address that brings its own shows it twice
  // in the message.
  auto scheme = WorkspaceManagerClient::connect_lazy_with_token({}, std::string("http://h:1"), "t");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "invalid workspace manager address: http://http://h:1");

  // TLS mode reads the root certificates during construction, so this case needs a readable,
  // non-empty root file on the machine, though still no server.
  auto tls = WorkspaceManagerClient::connect_lazy_with_token(settings({{"SECURE", "true"}}), std::string("127.0.0.1:1"),
                                                             "t");
  EXPECT_TRUE(tls) << tls.error().chain();
  EXPECT_FALSE(lines_.grep("https://127.0.0.1:1").empty());
}

// An unreadable root-certificate file fails the TLS channel, and the error
// keeps why: the file and its errno stay in the chain.
TEST_F(ChannelTest, UnreadableRootsKeepTheirReason) {
  const char* missing = "/nonexistent/roots.pem";
  Result<Endpoint> endpoint = build_endpoint_with_mode("127.0.0.1:1", TlsMode::Tls);
  ASSERT_TRUE(endpoint);
  // SSL_CERT_FILE is the variable OpenSSL names for its default root file; it is looked up in the
  // settings' environment and beats the built-in path.
  auto channel = make_channel(*endpoint, settings({{"SSL_CERT_FILE", missing}}));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "failed to configure TLS for workspace manager");
  EXPECT_NE(channel.error().chain().find(std::string("read ") + missing), std::string::npos)
      << channel.error().chain();
  // message() shows only the outermost context, so the errno is reached by searching the chain for
  // the typed cause.
  const IoError* io = channel.error().find<IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->code, ENOENT);
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  // A failed read gives -1, which matches none of the values expected below (0, 1 and 30), so it
  // shows up as a mismatch.
  if (getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// The local port of an IPv4 or IPv6 socket (gRPC dials IPv4 through a
// dual-stack IPv6 socket), else 0.
uint16_t local_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // This also fails for descriptors that are not sockets, which lets own_socket_on_port try every
  // open descriptor without sorting them first.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// This process's socket bound to local `port`, or -1.
int own_socket_on_port(uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    if (local_port(fd) == port) return fd;
  }
  return -1;
}

// The socket the channel dials carries TCP keep-alive (30 s idle) and TCP_NODELAY.
TEST_F(ChannelTest, DialledSocketKeepsAliveWithoutDelay) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the kernel picks a free one and local_port reads it back after bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const std::string target = "127.0.0.1:" + std::to_string(local_port(listener));

  Result<Endpoint> endpoint = build_endpoint_with_mode(target, TlsMode::Plain);
  ASSERT_TRUE(endpoint);
  auto channel = make_channel(*endpoint, {});
  ASSERT_TRUE(channel) << channel.error().chain();
  (*channel)->GetState(/*try_to_connect=*/true);

  // The kernel completes the handshake from the listen backlog, so the listener turns readable
  // once the channel has dialled. Waiting here bounds the test at ten seconds where accept4 alone
  // could block for ever.
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10'000), 1) << "the channel never dialled";
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  int accepted = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  // The peer's port is the local port of the dialling end. The accepted socket has the listener's
  // port instead, so the search does not pick it up.
  const int dialled = own_socket_on_port(ntohs(peer.sin_port));
  ASSERT_GE(dialled, 0);
  EXPECT_EQ(int_option(dialled, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(dialled, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(int_option(dialled, IPPROTO_TCP, TCP_NODELAY), 1);
  // The accepted end is not the channel's: it keeps the kernel defaults.
  EXPECT_EQ(int_option(accepted, SOL_SOCKET, SO_KEEPALIVE), 0);

  // Releases the channel before its peer closes, so that it does not see a lost connection and
  // dial again.
  channel->reset();
  close(accepted);
  close(listener);
}

}  // namespace
}  // namespace tolvo::manager::client
