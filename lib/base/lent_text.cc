/*
 * Hands out pointers to one string with a deleter that frees nothing: it keeps the LentText alive
 * and lowers the count by which take() chooses between a move and a copy.
 */
#include "lib/base/lent_text.h"

#include <utility>

namespace tolvo {

std::shared_ptr<LentText> LentText::make(std::string text) {
  return std::shared_ptr<LentText>(new LentText(std::move(text)));
}

std::shared_ptr<const std::string> LentText::reader() {
  {
    std::lock_guard lock(mu_);
    ++readers_;
  }
  return std::shared_ptr<const std::string>(&text_, [self = shared_from_this()](const std::string*) {
    std::lock_guard lock(self->mu_);
    --self->readers_;
  });
}

std::string LentText::take() {
  std::lock_guard lock(mu_);
  if (readers_ == 0) return std::move(text_);
  return text_;
}

size_t LentText::readers() const {
  std::lock_guard lock(mu_);
  return readers_;
}

}  // namespace tolvo
