// Tests: the tool-media store in a fresh temporary home folder while the
// object lives (set_store_home), so that tests never write into the real
// user's store. One at a time per process.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_STORE_TESTING_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_STORE_TESTING_H_

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "src/agent/tool_media/store.h"

namespace tolvo::agent::tool_media::testing {

class TempStoreHome {
 public:
  TempStoreHome() : home_(next_home()) {
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    set_store_home(home_.native());
  }
  ~TempStoreHome() {
    set_store_home(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  TempStoreHome(const TempStoreHome&) = delete;
  TempStoreHome& operator=(const TempStoreHome&) = delete;

  const std::filesystem::path& home() const { return home_; }

 private:
  static std::filesystem::path next_home() {
    static std::atomic<int> n{0};
    return std::filesystem::temp_directory_path() /
           ("tool-media-home-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  }
  std::filesystem::path home_;
};

}  // namespace tolvo::agent::tool_media::testing

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_STORE_TESTING_H_
