// Response checking for the workspace-manager protocol.
//
// The protobuf runtime accepts some inputs that this system must refuse (a
// known field on another wire type, an over-long varint) and does not name the
// fault. check_message() scans the raw bytes of a response once, driven by the
// message descriptor, and returns the exact status text; decode_message()
// checks and then parses. The client calls these on every response before the
// message is used.
//
// Thread-safe: per-descriptor field tables are built once, on first use (or
// by prepare_file() ahead of it), and shared by all threads.
#ifndef TOLVO_PROTO_WIRE_CHECK_H_
#define TOLVO_PROTO_WIRE_CHECK_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::wire {

// Every decode failure text starts with this.
inline constexpr std::string_view kDecodeErrorPrefix = "failed to decode Protobuf message: ";

// Nested messages and skipped groups deeper than this fail to decode.
inline constexpr int kRecursionLimit = 100;

// The status text of the first fault in `bytes` read as a `type` message
// (prefix, "Message.field: " per level from the innermost out, description),
// or nullopt when the bytes decode.
std::optional<std::string> check_message(const google::protobuf::Descriptor& type,
                                         std::string_view bytes);

// Builds the field tables of every message type declared in `file` (and of
// the types their fields name), so that no later check builds one. The
// generated descriptors of a file are built on their first use, which is a
// few milliseconds for a large file: a caller that wants neither cost on its
// first response runs this, with a generated type's descriptor()->file(), on
// a thread that may block.
void prepare_file(const google::protobuf::FileDescriptor& file);

// Checks `bytes` and parses them into `out`. OK, or status Internal with the
// text of check_message(); `out` is unspecified after a failure.
grpc::Status decode_message(std::string_view bytes, google::protobuf::Message& out);

// As above, for a response as gRPC hands it over (copied only when it is not
// one contiguous slice).
grpc::Status decode_message(const grpc::ByteBuffer& buffer, google::protobuf::Message& out);

// A string field of a list's elements whose value the caller holds already
// (a long text it sent): the decode below compares that value where the
// response holds it instead of copying it.
struct KnownValue {
  const google::protobuf::FieldDescriptor* list = nullptr;   // repeated message field of the decoded type
  const google::protobuf::FieldDescriptor* field = nullptr;  // string or bytes field of list's element type
  std::string_view value;
};

// As decode_message(buffer, out), except that an element of `known.list`
// whose `known.field` decodes to exactly `known.value` comes back with that
// field cleared, and its index (in the list) goes to `*matched`, ascending.
// The same inputs fail, with the same texts.
grpc::Status decode_message(const grpc::ByteBuffer& buffer, google::protobuf::Message& out, const KnownValue& known,
                            std::vector<int>* matched);

}  // namespace tolvo::wire

#endif  // TOLVO_PROTO_WIRE_CHECK_H_
