// The generated workspace-manager messages under their project name: inside
// tolvo, `proto::Session` is `::agent::Session`. Include this header, not the
// generated ones; the service stub is in proto/service.h, which only code
// that speaks the generated service needs. Generated messages are plain
// values.
#ifndef TOLVO_PROTO_PROTO_H_
#define TOLVO_PROTO_PROTO_H_

#include "proto/agent.pb.h"

namespace tolvo {
namespace proto = ::agent;
}  // namespace tolvo

#endif  // TOLVO_PROTO_PROTO_H_
