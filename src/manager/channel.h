// The one gRPC channel to the workspace manager: address fallbacks, TLS per
// SECURE, and the channel settings (32 MiB messages both ways, gRPC's own
// retries off, no HTTP proxy, a short reconnect back-off so that the call
// path's re-sends can reach a server that came back; TCP keep-alive after
// 30 s idle and TCP_NODELAY on its sockets, no HTTP/2 keep-alive pings).
//
// Building the channel does no network I/O; it connects on the first call.
// The functions read the host's settings and are safe from any thread.
#ifndef TOLVO_SRC_MANAGER_CHANNEL_H_
#define TOLVO_SRC_MANAGER_CHANNEL_H_

#include <grpcpp/channel.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "src/config/settings.h"

namespace tolvo::manager::client {

inline constexpr std::string_view kDefaultAddr = "workspace-manager:4456";
inline constexpr int kMaxMessageBytes = 32 << 20;

enum class TlsMode { Plain, Tls };

// "Plain" or "Tls".
std::string_view tls_mode_name(TlsMode mode);

// The address to connect to: the explicit one (trimmed, when not blank),
// the settings' manager_addr, else the default.
std::string resolve_addr(const std::optional<std::string>& explicit_addr, const config::Settings& settings);

struct Endpoint {
  std::string uri;     // "http://host:port" or "https://host:port"
  std::string target;  // what gRPC dials: "host:port"
  TlsMode mode = TlsMode::Plain;
};

// The endpoint for `addr` in `mode`, or "invalid workspace manager address: {uri}".
Result<Endpoint> build_endpoint_with_mode(std::string_view addr, TlsMode mode);

// build_endpoint_with_mode in the settings' mode (TLS when `secure`).
Result<Endpoint> build_endpoint(std::string_view addr, const config::Settings& settings);

// A lazily connecting channel to `endpoint`, or "failed to configure TLS for
// workspace manager" when the system's root certificates (OpenSSL's default
// file, or the one its variable names in the settings' environment) cannot
// be read.
Result<std::shared_ptr<grpc::Channel>> make_channel(const Endpoint& endpoint, const config::Settings& settings);

}  // namespace tolvo::manager::client

#endif  // TOLVO_SRC_MANAGER_CHANNEL_H_
