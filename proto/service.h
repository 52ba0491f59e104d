// The generated workspace-manager service (stub and service base) beside the
// messages of proto/proto.h. The host's client calls methods by name through a
// generic stub and does not need it; a stub may be shared between threads.
#ifndef TOLVO_PROTO_SERVICE_H_
#define TOLVO_PROTO_SERVICE_H_

#include "proto/agent.grpc.pb.h"
#include "proto/proto.h"

#endif  // TOLVO_PROTO_SERVICE_H_
