// Tests: the tool-media store in a fresh temporary home folder while the
// object lives (set_store_home), so that tests never write into the real
// user's store. One at a time per process.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_STORE_TESTING_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_STORE_TESTING_H_

#include <filesystem>
#include <optional>

#include "src/agent/tool_media/store.h"
#include "src/paths/test_tree.h"

namespace tolvo::agent::tool_media::testing {

class TempStoreHome {
 public:
  TempStoreHome() { set_store_home(home_.path().native()); }
  ~TempStoreHome() { set_store_home(std::nullopt); }
  TempStoreHome(const TempStoreHome&) = delete;
  TempStoreHome& operator=(const TempStoreHome&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }

 private:
  paths::testing::TempDir home_;
};

}  // namespace tolvo::agent::tool_media::testing

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_STORE_TESTING_H_
