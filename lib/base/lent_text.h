// A long text that its owner lends to readers on other tasks and threads,
// then takes back: a run's answer, read by the run's event publisher and by
// the encodings of the workspace manager's calls while the run's drain owns
// it, so that none of them needs a copy of its own.
//
// Thread contract: reader() and the readers' drops may happen on any thread
// at any time; take() once, by the owner, after its last reader() call.
#ifndef TOLVO_LIB_BASE_LENT_TEXT_H_
#define TOLVO_LIB_BASE_LENT_TEXT_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvo {

class LentText : public std::enable_shared_from_this<LentText> {
 public:
  static std::shared_ptr<LentText> make(std::string text);

  // The text; valid until take().
  std::string_view view() const { return text_; }

  // The text for one reader, readable until the handle (and every copy of
  // it) is dropped.
  std::shared_ptr<const std::string> reader();

  // The text back: moved out when no reader holds it any more, else copied.
  std::string take();

  // How many readers hold the text now.
  size_t readers() const;

 private:
  explicit LentText(std::string text) : text_(std::move(text)) {}

  mutable std::mutex mu_;  // guards readers_; a drop's release orders its reads before take()
  size_t readers_ = 0;
  std::string text_;
};

}  // namespace tolvo

#endif  // TOLVO_LIB_BASE_LENT_TEXT_H_
