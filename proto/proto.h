// The generated workspace-manager messages and stub under their project name:
// inside tolvo, `proto::Session` is `::agent::Session`. Include this header,
// not the generated ones. Generated messages are plain values; a stub may be
// shared between threads.
#ifndef TOLVO_PROTO_PROTO_H_
#define TOLVO_PROTO_PROTO_H_

#include "proto/agent.grpc.pb.h"
#include "proto/agent.pb.h"

namespace tolvo {
namespace proto = ::agent;
}  // namespace tolvo

#endif  // TOLVO_PROTO_PROTO_H_
