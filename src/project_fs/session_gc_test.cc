#include "src/project_fs/session_gc.h"

#include <gtest/gtest.h>

namespace tolvo::project_fs::session_gc {
namespace {

TEST(SessionGc, ProjectIdFromSessionKey) {
  struct Case {
    const char* key;
    std::optional<std::string> id;
  } cases[] = {
      {"  Proj-1:thread:9 ", "Proj-1"},
      {" p 2 :x", "p 2"},
      {"p:TOPIC:x", std::nullopt},
      {"Topic:p", std::nullopt},
      {"p:topic", "p"},  // ":topic:" needs the colon after it
      {"no-colon", std::nullopt},
      {" :x", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_project_id_from_session_key(c.key), c.id) << c.key;
}

}  // namespace
}  // namespace tolvo::project_fs::session_gc
