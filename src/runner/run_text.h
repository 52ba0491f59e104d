// The text a run streamed, as the drain keeps it while the run goes on: the
// partial answer of a run that pauses, fails or is stopped, and the text its
// message steps are made of.
//
// A long piece is kept as it came, moved in, so the text is not copied while
// it streams; short pieces are joined into a piece of their own. Readers that
// need the text whole join it then. Owned by one drain; not thread-safe.
#ifndef TOLVO_SRC_RUNNER_RUN_TEXT_H_
#define TOLVO_SRC_RUNNER_RUN_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/spare_texts.h"

namespace tolvo::runner {

class RunText {
 public:
  // Pieces from this size on are kept as they came.
  static constexpr size_t kKeptPiece = 64 * 1024;
  // The room of a block of short pieces after the first.
  static constexpr size_t kJoinedBlock = 256 * 1024;

  void append(std::string piece);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The text from byte `at` on (none past the end), whole.
  std::string from(size_t at) const;
  std::string whole() const { return from(0); }
  // Whether the text from byte `at` on is `text`, read where it is held.
  bool from_equals(size_t at, std::string_view text) const;

  // The whole text, moved out when it is one piece; the text is left empty.
  std::string take();
  // Empties the text and releases its pieces; with `rooms`, their rooms go
  // there for other text to be written into.
  void clear(SpareTexts* rooms = nullptr);

 private:
  std::vector<std::string> pieces_;
  size_t size_ = 0;
  bool last_joined_ = false;  // the last piece is one this text joined short pieces into
};

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_RUN_TEXT_H_
