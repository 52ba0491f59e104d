/*
 * Feeds the text to a protoc child process on standard input and takes its standard output as the
 * encoded bytes.
 */
#include "tests/support/protoc_encode.h"

#include "tests/support/run_process.h"

namespace tolvo::test_support {

Result<std::string> protoc_encode(std::string_view type, std::string_view text) {
  const std::string src = TOLVO_SOURCE_DIR;
  ProcessSpec spec;
  spec.program = TOLVO_PROTOC;
  spec.args = {"--encode=agent." + std::string(type), "-I" + src, src + "/proto/agent.proto"};
  spec.stdin_text = std::string(text);
  ProcessResult r = run_process(spec);
  // A protoc ended by a signal has status -1 and fails here too.
  if (r.exit_status != 0) return fail("protoc --encode=" + std::string(type) + ": " + r.err);
  return std::move(r.out);
}

}  // namespace tolvo::test_support
