/*
 * Drives hydrate_chat_attachments_into against a fake manager whose GetChatObject answers from the
 * objects_ map. Tests fill that map, call hydrate, then look at the files under root and at the
 * number of recorded calls. The failure cases run one after another on the same root and compare
 * error chains.
 */
#include "src/project_fs/hydrate.h"

#include <fstream>
#include <sstream>

#include "src/project_fs/store_fixture.h"

namespace tolvo::project_fs {
namespace {

namespace fs = std::filesystem;

class Hydrate : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fake_->on_typed<proto::GetChatObjectRequest, proto::GetChatObjectResponse>(
        "GetChatObject", [this](const proto::GetChatObjectRequest& req, proto::GetChatObjectResponse& resp,
                                test_support::FakeState&) {
          // The map is read at call time, so a test can set it after SetUp; a key that is not in
          // it gives NOT_FOUND.
          auto it = objects_.find(req.media_key());
          if (it == objects_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such object");
          resp.set_content(it->second);
          return grpc::Status::OK;
        });
  }

  Result<size_t> hydrate(std::vector<std::string> keys, std::vector<std::string> refs) {
    return run(hydrate_chat_attachments_into(*client_, root(), std::move(keys), std::move(refs), pfs_->dirs()));
  }
  fs::path root() const { return tmp_.path() / "root"; }
  std::string read(const std::string& rel) const {
    std::ifstream in(root() / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::map<std::string, std::string> objects_;  // set before any call
};

TEST_F(Hydrate, WritesReferencedPathsThenFreshNamesThatAvoidTheReferences) {
  objects_ = {{"m/one", "1"}, {"m/two", "2"}, {"up/Photo.png", "3"}};
  // The blank key is dropped, so the remaining three pair up as index 0 and 1 with the two
  // references, and index 2 with a generated name.
  auto n = hydrate({"m/one", "  ", "m/two", "up/Photo.png"},
                   {".tolvo/attachments/photo.PNG", ".tolvo/attachments/b.txt"});
  ASSERT_TRUE(n.has_value()) << n.error().chain();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(read(".tolvo/attachments/photo.PNG"), "1");
  EXPECT_EQ(read(".tolvo/attachments/b.txt"), "2");
  // "Photo.png" is taken by a reference (case-insensitively): the third key gets a counter.
  EXPECT_EQ(read(".tolvo/attachments/Photo-2.png"), "3");
  EXPECT_EQ(fake_->calls_of("GetChatObject").size(), 3u);
  // No temporary file of the atomic writes may remain beside the attachments.
  for (const auto& e : fs::directory_iterator(root() / ".tolvo/attachments")) {
    EXPECT_EQ(e.path().filename().string().find("tolvo-tmp"), std::string::npos) << e.path();
  }

  // A second run finds every file and fetches nothing.
  auto again = hydrate({"m/one", "m/two", "up/Photo.png"},
                       {".tolvo/attachments/photo.PNG", ".tolvo/attachments/b.txt"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
  // The fake's record covers both runs, so a count still at 3 means the second run fetched
  // nothing.
  EXPECT_EQ(fake_->calls_of("GetChatObject").size(), 3u);
}

TEST_F(Hydrate, Failures) {
  objects_ = {{"m/one", "1"}, {"m/empty", ""}};
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> refs;
    std::string want;  // the whole error chain
  };
  // The first two cases fail before any request, the next two at the download, and the last only
  // after "m/one" has been written, because its reference is not where that file went.
  const Case cases[] = {
      {{"m/one"}, {".tolvo/attachments/a", ".tolvo/attachments/b"}, "chat attachment tags (2) exceed media keys (1)"},
      {{" ", ""}, {".tolvo/attachments/a"}, "chat attachment tags present but message has no media keys"},
      {{"m/empty"}, {}, "chat object 'm/empty' is empty"},
      {{"m/gone"}, {}, "download chat object 'm/gone': "},
      {{"m/one"}, {"notes/x.txt"}, "chat attachment(s) not written to session working directory: notes/x.txt"},
  };
  for (const Case& c : cases) {
    auto n = hydrate(c.keys, c.refs);
    ASSERT_FALSE(n.has_value()) << c.want;
    // Only the beginning is compared, as the chain for "m/gone" goes on with the text of the
    // failed call.
    EXPECT_EQ(n.error().chain().substr(0, c.want.size()), c.want);
  }
  EXPECT_TRUE(hydrate({" "}, {}).has_value());  // no key and no reference: nothing to do
}

}  // namespace
}  // namespace tolvo::project_fs
