// Requests to the workspace manager encoded into the byte buffer that a
// call's attempts share. The large requests (events, run records, final
// messages) carry one long text; encode_lending() hands that text to the
// buffer as a slice of its own instead of copying it into the encoding.
//
// Called by the client (client.cc) before a call goes out. Plain functions;
// the buffers they return may be used from any thread.
#ifndef TOLVO_SRC_MANAGER_ENCODE_H_
#define TOLVO_SRC_MANAGER_ENCODE_H_

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include "lib/base/spare_texts.h"

namespace tolvo::manager {

// `request` encoded straight into slices. A message past protobuf's 2 GiB
// limit encodes as empty.
grpc::ByteBuffer encode(const google::protobuf::Message& request);

// The encoding of `request` with its string or bytes field `number` set to
// `text`: the same bytes protobuf writes, with `text` kept as its own slice.
// `request` holds that field empty (it is not read).
// When `back` is set, the text's room goes there once the buffer lets go of
// it (on the thread that drops its last slice).
grpc::ByteBuffer encode_lending(const google::protobuf::Message& request, int number, std::string text,
                                std::shared_ptr<SpareTexts> back = nullptr);
// The same with the field's text in pieces, each kept as its own slice.
grpc::ByteBuffer encode_lending(const google::protobuf::Message& request, int number, std::vector<std::string> pieces,
                                std::shared_ptr<SpareTexts> back = nullptr);
// The same with a text that others hold too: the buffer keeps `text`
// readable (holds the pointer) until its last slice is gone.
grpc::ByteBuffer encode_lending(const google::protobuf::Message& request, int number,
                                std::shared_ptr<const std::string> text);

}  // namespace tolvo::manager

#endif  // TOLVO_SRC_MANAGER_ENCODE_H_
