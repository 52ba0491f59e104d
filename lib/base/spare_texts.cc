/*
 * Recycles string buffers as a bounded stack, the last one given being the first taken.
 */
#include "lib/base/spare_texts.h"

#include <utility>

namespace tolvo {

std::string SpareTexts::take() {
  std::lock_guard lock(mu_);
  if (spare_.empty()) return {};
  std::string s = std::move(spare_.back());
  spare_.pop_back();
  bytes_ -= s.capacity();
  return s;
}

void SpareTexts::give(std::string text) {
  if (text.capacity() < min_room_ || text.capacity() > max_room_) return;
  text.clear();
  std::lock_guard lock(mu_);
  // bytes_ stays within max_bytes_, so this subtraction cannot wrap, whereas a sum could.
  if (spare_.size() >= count_ || text.capacity() > max_bytes_ - bytes_) return;
  bytes_ += text.capacity();
  spare_.push_back(std::move(text));
}

}  // namespace tolvo
