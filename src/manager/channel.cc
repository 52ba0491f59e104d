#include "src/manager/channel.h"

#include <grpc/grpc.h>
#include <grpc/support/sync.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <sys/socket.h>


#include "lib/base/file.h"
#include "lib/base/utf8.h"
#include "src/telemetry/log.h"
#include "src/tls/tls.h"

// The socket-mutator interface of gRPC's C core (1.51). Its header is not
// installed; these declarations follow its ABI and link against libgrpc.
struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  // Takes precedence over mutate_fd when set; left unset here, so gRPC calls
  // mutate_fd for client connections.
  bool (*mutate_fd_2)(const void* info, grpc_socket_mutator* mutator);
};
struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};
void grpc_socket_mutator_init(grpc_socket_mutator* mutator,
                              const grpc_socket_mutator_vtable* vtable);

namespace tolvo::manager::client {

namespace {

constexpr std::string_view kTarget = "tolvo::manager::client";
constexpr std::string_view kEndpointLog = "workspace manager endpoint built";
constexpr std::string_view kInvalidAddrError = "invalid workspace manager address: ";
constexpr std::string_view kTlsError = "failed to configure TLS for workspace manager";

// Why a URI did not parse, attached as the cause.
struct UriError {
  std::string reason;
};

// Reconnect back-off of the channel: a server that comes back is dialled
// again within the call path's own re-send delays (250 to 1000 ms). gRPC's
// "minimum reconnect back-off" is really the connect time-out, so it keeps
// its default: a slow handshake must not fail the connection.
constexpr int kReconnectBackoffMs = 100;
constexpr int kMaxReconnectBackoffMs = 1000;

constexpr int kKeepAliveIdleSeconds = 30;

bool set_int_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// TCP keep-alive after 30 s idle and no Nagle delay on every socket the
// channel dials; gRPC fails the connection attempt when this returns false.
bool mutate_channel_socket(int fd, grpc_socket_mutator*) {
  return set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
         set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds) &&
         set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

// All channel mutators set the same options, so any two compare equal.
int compare_channel_mutators(grpc_socket_mutator*, grpc_socket_mutator*) { return 0; }

void destroy_channel_mutator(grpc_socket_mutator* m) { delete m; }

constexpr grpc_socket_mutator_vtable kChannelMutatorVtable = {
    mutate_channel_socket, compare_channel_mutators, destroy_channel_mutator, nullptr};

// A new mutator with one reference, which ChannelArguments::SetSocketMutator takes.
grpc_socket_mutator* new_channel_mutator() {
  auto* m = new grpc_socket_mutator{};
  grpc_socket_mutator_init(m, &kChannelMutatorVtable);
  return m;
}

// The authority part must be host:port with nothing around it.
std::optional<std::string> authority_fault(std::string_view authority) {
  if (authority.empty()) return "empty authority";
  for (unsigned char c : authority) {
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return "invalid character in authority";
    }
  }
  size_t colon = authority.rfind(':');
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "unclosed IPv6 literal";
    colon = close + 1 < authority.size() && authority[close + 1] == ':' ? close + 1
                                                                       : std::string_view::npos;
    if (colon == std::string_view::npos && close + 1 != authority.size()) return "invalid port";
  } else if (authority.find(':') != colon) {
    return "invalid authority";
  }
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return "invalid port";
    for (char c : port) {
      if (c < '0' || c > '9') return "invalid port";
    }
    if (std::stoi(std::string(port)) > 65535) return "invalid port";
    if (colon == 0) return "empty host";
  }
  return std::nullopt;
}

Result<std::string> read_system_roots(const config::Environment& env) {
  const std::optional<std::string> configured = env.raw(X509_get_default_cert_file_env());
  const std::string path = configured && !configured->empty() ? *configured : X509_get_default_cert_file();
  auto roots = read_file(path);
  if (!roots) return fail(std::move(roots.error()).context(std::string("read ") + path));
  if (roots->empty()) return fail(std::string("no root certificates in ") + path);
  return roots;
}

}  // namespace

std::string_view tls_mode_name(TlsMode mode) { return mode == TlsMode::Tls ? "Tls" : "Plain"; }

std::string resolve_addr(const std::optional<std::string>& explicit_addr, const config::Settings& settings) {
  if (explicit_addr) {
    std::string_view t = utf8::trim(*explicit_addr);
    if (!t.empty()) return std::string(t);
  }
  return settings.manager_addr.value_or(std::string(kDefaultAddr));
}

Result<Endpoint> build_endpoint_with_mode(std::string_view addr, TlsMode mode) {
  Endpoint e;
  e.mode = mode;
  e.uri = std::string(mode == TlsMode::Tls ? "https" : "http") + "://" + std::string(addr);
  if (auto fault = authority_fault(addr)) {
    return fail(Error::with_cause(UriError{*fault}, std::string(kInvalidAddrError) + e.uri));
  }
  e.target = std::string(addr);
  log::debug(kTarget, kEndpointLog, {{"endpoint", e.uri}, {"mode", tls_mode_name(mode)}});
  return e;
}

Result<Endpoint> build_endpoint(std::string_view addr, const config::Settings& settings) {
  return build_endpoint_with_mode(addr, settings.secure ? TlsMode::Tls : TlsMode::Plain);
}

Result<std::shared_ptr<grpc::Channel>> make_channel(const Endpoint& endpoint, const config::Settings& settings) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  // The call path decides every re-send; gRPC's own would multiply attempts.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // The channel dials the workspace manager directly.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  // Liveness comes from TCP keep-alive on the socket, not HTTP/2 pings.
  args.SetSocketMutator(new_channel_mutator());

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (endpoint.mode == TlsMode::Tls) {
    tls::ensure_crypto_provider();
    Result<std::string> roots = read_system_roots(*settings.environment);
    if (!roots) return fail(std::move(roots.error()).context(std::string(kTlsError)));
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(*roots);
    creds = grpc::SslCredentials(options);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  return grpc::CreateCustomChannel(endpoint.target, creds, args);
}

}  // namespace tolvo::manager::client
