/*
 * Checks the extension lookup on bare names, then loading and message building against real files.
 * The Attachments fixture gives each test a fresh tree whose root lies one level below the base,
 * so that a file can sit just outside the root. Load failures are mostly compared by their exact
 * reason, which is the text that user_message_with_images_if logs.
 */
#include "src/agent/history/media.h"

#include <gtest/gtest.h>

namespace tolvo::agent::history::media {
namespace {

TEST(ImageMediaType, FromTheLastExtensionOfTheFileName) {
  const struct {
    const char* path;
    std::optional<std::string_view> type;
  } cases[] = {
      {"x.JPG", "image/jpeg"},
      {"dir/photo.jpeg", "image/jpeg"},
      {"a.tar.webp", "image/webp"},
      {"a.Png", "image/png"},
      {"a.gif", "image/gif"},
      {"a.heic", "image/heic"},
      {"a.heif", "image/heif"},
      {"logo.svg", "image/svg+xml"},
      {".png", std::nullopt},
      {"png", std::nullopt},
      {"a.png.txt", std::nullopt},
      {"a.", std::nullopt},
      {"images.png/readme", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_media_type_for_path(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace tolvo::agent::history::media

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "lib/crypto/crypto.h"

namespace tolvo::agent::history::media {
namespace {

namespace fs = std::filesystem;

class Attachments : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process share this path, so it is cleared before use as well as after.
    base_ = fs::path(testing::TempDir()) / ("media-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "dir");
    write(base_ / "secret.png", "outside");
  }
  void TearDown() override { fs::remove_all(base_); }
  // The temporary stream is closed at the end of the statement, so the bytes can be read back as
  // soon as write returns.
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

  fs::path base_, root_;
  const paths::UserDirs dirs_;
};

TEST_F(Attachments, LoadChecksPathKindAndSize) {
  write(root_ / "a.png", "PNGDATA");
  write(root_ / "empty.png", "");
  write(root_ / "max.png", std::string(kAttachmentLimit, 'x'));
  write(root_ / "over.png", std::string(kAttachmentLimit + 1, 'x'));
  fs::create_symlink(base_ / "secret.png", root_ / "link-out.png");
  fs::create_symlink(root_ / "a.png", root_ / "link-in.png");
  // The FIFO has no writer, so a blocking open for reading would hang the test here instead of
  // failing it.
  ASSERT_EQ(::mkfifo((root_ / "fifo.png").c_str(), 0600), 0);

  EXPECT_EQ(load_image_base64(root_, "a.png", dirs_), crypto::base64_encode("PNGDATA"));
  // A leading slash counts from the given root, not from the root of the file system.
  EXPECT_EQ(load_image_base64(root_, "/a.png", dirs_), crypto::base64_encode("PNGDATA"));
  EXPECT_EQ(load_image_base64(root_, "link-in.png", dirs_), crypto::base64_encode("PNGDATA"));
  // Base64 turns each started group of 3 bytes into 4 characters: 10485760 bytes make 3495254
  // groups, so 13981016 characters.
  EXPECT_EQ(load_image_base64(root_, "max.png", dirs_)->size(), (kAttachmentLimit + 2) / 3 * 4);
  struct Case {
    const char* ref;
    const char* reason;
  } refused[] = {
      {"missing.png", "No such file or directory"},
      {"dir", "not a regular file"},
      {"fifo.png", "not a regular file"},
      {"empty.png", "empty file"},
      {"over.png", "too large (10485761 bytes; max 10485760)"},
      {"../secret.png", "path must not escape project root"},
  };
  for (const Case& c : refused) {
    const auto got = load_image_base64(root_, c.ref, dirs_);
    ASSERT_FALSE(got) << c.ref;
    EXPECT_EQ(got.error().message(), c.reason) << c.ref;
  }
  // The link's target exists and has content, so the refusal cannot come from a missing or empty
  // file.
  EXPECT_FALSE(load_image_base64(root_, "link-out.png", dirs_));
}

// Of the three references, shot.png loads, notes.txt has no image type and gone.jpg does not
// exist. That leaves two parts: the text, with its tags untouched, and one image.
TEST_F(Attachments, UserMessageCarriesReferencedImages) {
  write(root_ / "shot.png", "IMG");
  write(root_ / "notes.txt", "text");
  const std::string text = "see <<file:shot.png>> and <<file:notes.txt>> and <<file:gone.jpg>>";
  const llm::Message m = user_message_with_images_if(text, root_, dirs_, true);
  ASSERT_EQ(m.parts.size(), 2u);
  EXPECT_EQ(std::get<llm::TextPart>(m.parts[0]).text, text);
  const auto& image = std::get<llm::ImagePart>(m.parts[1]);
  EXPECT_EQ(image.media_type, "image/png");
  EXPECT_EQ(image.data, crypto::base64_encode("IMG"));

  // Lacking either vision or a root is enough to get the text alone.
  for (const llm::Message& plain : {user_message_with_images_if(text, root_, dirs_, false),
                                    user_message_with_images_if(text, std::nullopt, dirs_, true)}) {
    ASSERT_EQ(plain.parts.size(), 1u);
    EXPECT_EQ(std::get<llm::TextPart>(plain.parts[0]).text, text);
  }
}

}  // namespace
}  // namespace tolvo::agent::history::media
