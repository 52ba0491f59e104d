#include "src/runner/run_text.h"

#include <algorithm>
#include <utility>

namespace tolvo::runner {

void RunText::append(std::string piece) {
  if (piece.empty()) return;
  size_ += piece.size();
  if (piece.size() >= kKeptPiece) {
    pieces_.push_back(std::move(piece));
    last_joined_ = false;
    return;
  }
  if (!last_joined_ || pieces_.back().capacity() - pieces_.back().size() < piece.size()) {
    // Past the first piece the blocks are large enough to be mapped on their
    // own (the host maps blocks of 128 KiB and more), so a long text of short
    // pieces goes back to the system when it is released.
    std::string joined;
    joined.reserve(std::max(piece.size(), pieces_.empty() ? kKeptPiece : kJoinedBlock));
    pieces_.push_back(std::move(joined));
    last_joined_ = true;
  }
  pieces_.back() += piece;
}

std::string RunText::from(size_t at) const {
  std::string out;
  if (at >= size_) return out;
  out.reserve(size_ - at);
  for (const std::string& piece : pieces_) {
    if (at >= piece.size()) {
      at -= piece.size();
      continue;
    }
    out.append(piece, at);
    at = 0;
  }
  return out;
}

bool RunText::from_equals(size_t at, std::string_view text) const {
  if (at > size_ || size_ - at != text.size()) return false;
  for (const std::string& piece : pieces_) {
    if (at >= piece.size()) {
      at -= piece.size();
      continue;
    }
    const std::string_view part = std::string_view(piece).substr(at);
    if (text.substr(0, part.size()) != part) return false;
    text.remove_prefix(part.size());
    at = 0;
  }
  return true;
}

std::string RunText::take() {
  std::string out = pieces_.size() == 1 ? std::move(pieces_.front()) : whole();
  clear();
  return out;
}

void RunText::clear(SpareTexts* rooms) {
  if (rooms != nullptr) {
    for (std::string& piece : pieces_) rooms->give(std::move(piece));
  }
  std::vector<std::string>().swap(pieces_);
  size_ = 0;
  last_joined_ = false;
}

}  // namespace tolvo::runner
