// Encodes a message with `protoc --encode`, an encoder independent of the
// generated code, for tests that check request bytes against it.
#ifndef TOLVO_TESTS_SUPPORT_PROTOC_ENCODE_H_
#define TOLVO_TESTS_SUPPORT_PROTOC_ENCODE_H_

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tolvo::test_support {

// The bytes protoc makes of `text` (protobuf text format) as message
// agent.`type` of proto/agent.proto, or protoc's complaint.
Result<std::string> protoc_encode(std::string_view type, std::string_view text);

}  // namespace tolvo::test_support

#endif  // TOLVO_TESTS_SUPPORT_PROTOC_ENCODE_H_
