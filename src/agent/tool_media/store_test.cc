/*
 * Exercises the store on real files in a temporary home: writing, the test for being inside,
 * loading back, the paths named by an output, and the deletion of files by call, by age and at the
 * end of a run. The run case spawns coroutines on a tracking and on a plain executor and checks
 * whose files survive. The last case needs no store and covers the parser that splits leading JSON
 * from the text after it.
 */
#include "src/agent/tool_media/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/crypto/crypto.h"
#include "lib/runtime/notify.h"
#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"
#include "src/agent/tool_media/parse.h"
#include "src/agent/tool_media/tracker.h"
#include "src/telemetry/capture.h"

namespace tolvo::agent::tool_media {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each case starts with an empty home and no store folder, which the sweep case relies on. The
// destructor resets the process-wide store home before it removes the files.
class ToolMediaStore : public ::testing::Test {
 public:
  ToolMediaStore() : home(fs::temp_directory_path() / ("tool_media_test_" + std::to_string(::getpid()))) {
    fs::remove_all(home);
    fs::create_directories(home);
    agent::tool_media::set_store_home(home.native());
    dir = home / ".tolvo/tool-media";
  }
  ~ToolMediaStore() override {
    agent::tool_media::set_store_home(std::nullopt);
    fs::remove_all(home);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static mode_t mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file-type bits, so the value can be compared with plain permissions such
    // as 0600.
    return st.st_mode & 0777;
  }
  // Dereferences the result unchecked, so it is for data that must be storable: not empty and
  // within the size limit.
  std::string store(std::string_view bytes) {
    return *store_tool_image_base64(crypto::base64_encode(bytes), "image/png");
  }

  fs::path home;
  fs::path dir;
};

TEST_F(ToolMediaStore, SweepRemovesOnlyOldRegularFiles) {
  EXPECT_EQ(purge_expired_tool_media(3600s), 0u);  // no folder yet
  fs::create_directories(dir / "old-folder");
  // Ages are counted back from one fixed moment, so a negative age puts a file into the future.
  const auto now = fs::file_time_type::clock::now();
  const auto make = [&](const char* name, auto age) {
    std::ofstream(dir / name) << "png";
    fs::last_write_time(dir / name, now - age);
  };
  make("old.png", 2h);
  make("fresh.png", 10min);
  make("future.png", -1h);
  fs::last_write_time(dir / "old-folder", now - 2h);
  // The link points to the file that the sweep removes, so it dangles afterwards. The check below
  // therefore uses is_symlink, as exists would follow the link and return false.
  fs::create_symlink(dir / "old.png", dir / "link.png");

  EXPECT_EQ(purge_expired_tool_media(3600s), 1u);
  EXPECT_FALSE(fs::exists(dir / "old.png"));
  EXPECT_TRUE(fs::exists(dir / "fresh.png"));
  EXPECT_TRUE(fs::exists(dir / "future.png"));
  EXPECT_TRUE(fs::is_directory(dir / "old-folder"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
}

TEST_F(ToolMediaStore, StoringChecksDataAndNamesTheFileByMimeType) {
  // "QR==" decodes to one byte but leaves the bits 0001 over, where canonical padding wants zeros
  // as in "QQ==", so it is refused. The two large images lie on either side of the limit: 10485760
  // bytes are stored and one more is not. The upper-case type shows that the comparison is exact
  // and falls back to ".png".
  const struct {
    std::string base64;
    std::string mime;
    std::string error;      // empty: stored
    std::string extension;  // of the stored file
  } cases[] = {
      {" aGVsbG8= ", "image/webp", "", ".webp"},
      {"aGVsbG8=", "IMAGE/WEBP", "", ".png"},
      {"aGVsbG8=", "image/jpg", "", ".jpg"},
      {"aGVsbG8=", "image/gif", "", ".gif"},
      {"QR==", "image/png", "base64 decode: ", ""},
      {"not base64!", "image/png", "base64 decode: ", ""},
      {"", "image/png", "empty image", ""},
      {crypto::base64_encode(std::string(kMaxImageBytes + 1, 'x')), "image/png",
       "image too large (10485761 bytes; max 10485760)", ""},
      {crypto::base64_encode(std::string(kMaxImageBytes, 'x')), "image/png", "", ".png"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = store_tool_image_base64(c.base64, c.mime);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.mime;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    const fs::path path(*got);
    EXPECT_EQ(path.parent_path(), dir);
    EXPECT_EQ(path.extension(), c.extension);
    // 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(path.stem().string().size(), 36u);  // a UUID
    EXPECT_EQ(mode(path), 0600u);
    if (c.mime == "image/webp") {
      EXPECT_EQ(read(path), "hello");
    }
  }
  EXPECT_EQ(mode(dir), 0700u);
}

TEST_F(ToolMediaStore, OnlyPathsInsideTheStoreCount) {
  const fs::path stored = store("img");
  fs::create_directories(home / "elsewhere");
  std::ofstream(home / "elsewhere/x.png") << "x";
  fs::create_symlink(home / "elsewhere/x.png", dir / "link.png");
  // Files need not exist to count as inside, as "gone.png" shows. The path through "missing" goes
  // up twice and ends at .tolvo/x.png, outside, although it begins with the store's own folder.
  // "tool-media-other" shares the characters of the store's name but not the component.
  const struct {
    fs::path path;
    bool inside;
  } cases[] = {
      {stored, true},
      {dir, true},
      {dir / "gone.png", true},
      {dir / ".." / "tool-media" / stored.filename(), true},
      {dir / ".." / "x.png", false},
      {dir / "missing" / ".." / ".." / "x.png", false},
      {dir / "link.png", false},  // a link that leads out
      {home / "elsewhere/x.png", false},
      {home / ".tolvo/tool-media-other/a.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tool_media_path(c.path), c.inside) << c.path;
  // Both calls must do nothing: the first path lies outside, and the second is a link in the store
  // whose target does.
  remove_tool_media_file(home / "elsewhere/x.png");
  remove_tool_media_file(dir / "link.png");
  EXPECT_TRUE(fs::exists(home / "elsewhere/x.png"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
}

TEST_F(ToolMediaStore, RunScopePurgesOnCompletionFailureAndAbort) {
  auto rt = runtime::testing::make_runtime();
  enum class End { kComplete, kThrow, kAbort };
  // One round for each way a run can end. The files must be gone after a normal return, after an
  // exception and after an abort.
  for (End end : {End::kComplete, End::kThrow, End::kAbort}) {
    TrackingExecutor ex = make_tracking_executor(rt->executor());
    std::string inside, in_child, outside;
    runtime::Notify stored;
    // The lambda captures nothing and takes pointers instead: a coroutine's arguments live in its
    // frame, while captures would stay in the closure object, which the coroutine does not keep
    // alive.
    auto body = [](ToolMediaStore* t, End end, std::string* inside, std::string* in_child, std::string* outside,
                   runtime::Notify* stored, asio::any_io_executor plain) -> asio::awaitable<void> {
      *inside = t->store("run");
      // A task on the run's executor sees the tracker; one on the plain executor does not.
      auto child = [](ToolMediaStore* t, std::string* out) -> asio::awaitable<void> {
        *out = t->store("child");
        co_return;
      };
      // Taking the executor from the running coroutine is what passes the tracker on to the child
      // task. Both children are joined before the signal, so all three files exist by then.
      runtime::TaskHandle<void> same = runtime::spawn(co_await asio::this_coro::executor, child(t, in_child));
      (void)co_await same.join();
      runtime::TaskHandle<void> other = runtime::spawn(plain, child(t, outside));
      (void)co_await other.join();
      stored->notify_one();
      if (end == End::kThrow) throw std::runtime_error("crash");
      if (end == End::kAbort) {
        // The long wait keeps the run suspended, so in this round it is the abort that ends it.
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
      }
    };
    auto task = runtime::spawn(ex, scope_tool_media(ex.tracker(), body(this, end, &inside, &in_child, &outside,
                                                                        &stored, rt->executor())));
    auto finish = [](runtime::TaskHandle<void>* task, runtime::Notify* stored, End end) -> asio::awaitable<void> {
      // Waiting for the signal first makes sure the abort meets a run that has already stored its
      // files. The join after it holds the checks back until the task is over.
      co_await stored->wait();
      if (end == End::kAbort) task->abort();
      (void)co_await task->join();
    };
    rt->block_on(finish(&task, &stored, end));
    EXPECT_FALSE(fs::exists(inside)) << static_cast<int>(end);
    EXPECT_FALSE(fs::exists(in_child)) << static_cast<int>(end);
    // The file stored from the plain executor was never tracked, so it outlives the run.
    EXPECT_TRUE(fs::exists(outside)) << static_cast<int>(end);
    EXPECT_TRUE(ex.tracker()->paths.empty());
  }
}

TEST_F(ToolMediaStore, RemovingUntracksAndToleratesGoneFiles) {
  Tracker tracker;
  // Makes the tracker current on this thread, so the two store calls below record their paths in
  // it. The tracker is declared first and so outlives the scope.
  detail::TrackerScope scope(&tracker);
  const fs::path a = store("a");
  const fs::path b = store("b");
  EXPECT_EQ(tracker.paths.size(), 2u);
  remove_tool_media_file(a);
  EXPECT_FALSE(fs::exists(a));
  // Deletes the file without telling the store, so the tracker still lists it.
  fs::remove(b);
  remove_tool_media_file(b);  // already gone: only untracked
  EXPECT_TRUE(tracker.paths.empty());
}

TEST_F(ToolMediaStore, PathsNamedByAnOutput) {
  const std::string a = store("a"), b = store("b");
  // One path stands at the top level and one, padded with spaces, in a list inside "response"; the
  // third lies outside the store and must be left out. The text after the object makes a parse of
  // the whole fail, so the leading object has to be used.
  const std::string output = R"({"path":")" + b + R"(","response":{"paths":["  )" + a +
                             R"(  ","/tmp/elsewhere.png"]}} and then some text)";
  std::vector<std::string> want = {a, b};
  // The names are random, so either file may sort first.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(collect_tool_media_paths_from_output(output), want);
  EXPECT_TRUE(collect_tool_media_paths_from_output("  ").empty());
  // The 7 among the parts is not an object and is skipped without spoiling its neighbour.
  EXPECT_EQ(collect_tool_media_paths_from_output(R"({"parts":[{"path":")" + a + R"("},7]})"),
            std::vector<std::string>{a});
  purge_tool_media_from_output(output);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
}

TEST_F(ToolMediaStore, LoadingBackChecksKindAndSize) {
  telemetry::LogCapture lines;
  // The checks compare counts with this starting value, so matching lines that were captured
  // before do not matter.
  const size_t warned_before = lines.grep("skipping oversized tool image file").size();
  const fs::path png = store("pixels");
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "empty.png").flush();
  std::ofstream(dir / "big.jpg") << std::string(kMaxImageBytes + 1, 'x');
  std::ofstream(dir / "noext") << "x";

  std::optional<ToolImagePart> got = load_image_part_from_path(png, "image/gif");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, crypto::base64_encode("pixels"));
  EXPECT_EQ(got->path, png.string());
  // The ".png" name wins over the fallback "image/gif". The file without an extension, next, does
  // take the fallback.
  EXPECT_EQ(got->media_type, "image/png");
  EXPECT_EQ(load_image_part_from_path(dir / "noext", "image/gif")->media_type, "image/gif");
  EXPECT_FALSE(load_image_part_from_path(dir / "folder", "image/png"));
  EXPECT_FALSE(load_image_part_from_path(dir / "empty.png", "image/png"));
  // The folder and the empty file are refused without the oversize warning; the big file then adds
  // exactly one.
  EXPECT_EQ(lines.grep("skipping oversized tool image file").size(), warned_before);
  EXPECT_FALSE(load_image_part_from_path(dir / "big.jpg", "image/png"));
  EXPECT_EQ(lines.grep("skipping oversized tool image file").size(), warned_before + 1);
  std::ofstream(home / "outside.png") << "x";
  EXPECT_FALSE(load_image_part_from_path(home / "outside.png", "image/png"));
}

TEST(ParseLeadingJsonObject, HeadAndRest) {
  // The first two cases put a closing brace inside a string, the second after an escaped quote, so
  // counting braces without following strings would end the head too early. The rest begins right
  // after the head, with its leading blank kept. An object that is never closed gives no head.
  const struct {
    const char* text;
    const char* head;  // nullptr: none
    const char* rest;
  } cases[] = {
      {R"(  {"a":"}"} tail)", R"({"a":"}"})", " tail"},
      {R"({"a":"\"}"}x)", R"({"a":"\"}"})", "x"},
      {R"([1,{"b":[2]}] more)", R"([1,{"b":[2]}])", " more"},
      {R"({"a":[}]} x)", nullptr, ""},  // the head does not parse
      {R"({"a":1)", nullptr, ""},
      {"plain", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_leading_json_object(c.text);
    if (c.head == nullptr) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(json::dump(got->first), c.head);
    EXPECT_EQ(got->second, c.rest);
  }
}

}  // namespace
}  // namespace tolvo::agent::tool_media
