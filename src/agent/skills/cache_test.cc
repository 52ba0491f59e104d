/*
 * Tests the skill cache at two levels. The SkillZip tests build archives in memory, unpack them
 * directly and check names, modes and limits. The EnsureSkill tests run the whole refresh against
 * a fake workspace manager and check the number of downloads, the sidecar and that failed or
 * aborted attempts leave nothing behind. Helpers make archives with libzip, falsify their size
 * fields and build trees too deep to be named by one path.
 */
#include "src/agent/skills/cache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/join.h"
#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::skills::cache {
namespace {

namespace fs = std::filesystem;

class Dir {
 public:
  // The process id separates test processes running at once, and the counter separates the objects
  // within one.
  Dir() : path_(fs::temp_directory_path() / ("skill-cache-" + std::to_string(::getpid()) + "-" + std::to_string(++n_))) {
    // An earlier process with the same id may have left a folder of this name.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Dir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int n_ = 0;
  fs::path path_;
};

// A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<uint32_t> unix_mode;      // recorded as made on Unix
  std::optional<uint32_t> dos_attributes;  // recorded as made on DOS
};

// A zip made with libzip's writer.
std::string make_zip(const std::vector<ZipEntry>& entries) {
  // One name per process: the archive is read back and removed before the next one is made.
  const fs::path tmp = fs::temp_directory_path() / ("skill-zip-" + std::to_string(::getpid()) + ".zip");
  int err = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const ZipEntry& e : entries) {
    // libzip neither copies nor frees this buffer and reads it in zip_close, so `entries` must
    // stay unchanged until then.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE * 0);
    EXPECT_GE(i, 0) << zip_strerror(za);
    // The Unix mode sits in the upper 16 bits of the attributes: 0755 is 0x1ED and is stored as
    // 0x01ED0000.
    if (e.unix_mode) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
    if (e.dos_attributes) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, *e.dos_attributes);
    // An explicit 0 replaces the attributes libzip would set by itself, so the entry carries no
    // mode.
    if (!e.unix_mode && !e.dos_attributes) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 0);
  }
  EXPECT_EQ(zip_close(za), 0);
  // The archive is written by zip_close, so it can be read back only after that call.
  std::string bytes = read(tmp);
  fs::remove(tmp);
  return bytes;
}

// Sets every declared uncompressed size of the archive to `size`.
std::string patch_declared_size(std::string zip, uint32_t size) {
  const auto put = [&zip, size](size_t at) {
    // Zip fields are little-endian: a size of 10 is written as the bytes 0A 00 00 00.
    for (int b = 0; b < 4; ++b) zip[at + b] = static_cast<char>((size >> (8 * b)) & 0xFF);
  };
  // The size is stored twice, 22 bytes into an entry's local header and 24 bytes into its central
  // directory record. Both are changed, so the archive agrees with itself and only the unpacked
  // data contradicts it.
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4)) put(at + 22);
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) put(at + 24);
  return zip;
}

// `n` entries of `size` zero bytes (one buffer for all), then "last" of one byte.
std::string zeros_then_one(int n, size_t size) {
  const fs::path tmp = fs::temp_directory_path() / ("skill-zeros-" + std::to_string(::getpid()) + ".zip");
  // Must outlive zip_close, which reads it once per entry. Sharing it keeps 16 entries of 8 MiB at
  // 8 MiB of memory.
  const std::string zeros(size, '\0');
  int err = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_GE(zip_file_add(za, name.c_str(), zip_source_buffer(za, zeros.data(), zeros.size(), 0), 0), 0);
  }
  EXPECT_GE(zip_file_add(za, "last", zip_source_buffer(za, "x", 1, 0), 0), 0);
  EXPECT_EQ(zip_close(za), 0);
  std::string bytes = read(tmp);
  fs::remove(tmp);
  return bytes;
}

// "d/d/…/f", `depth` segments in all.
std::string deep_name(size_t depth) {
  std::string out;
  // Starts at 1 because the final "f" is a segment too: a depth of 3 gives "d/d/f".
  for (size_t i = 1; i < depth; ++i) out += "d/";
  return out + "f";
}

// A zip of `n` empty files.
std::string many_entries(size_t n) {
  std::vector<ZipEntry> entries;
  for (size_t i = 0; i < n; ++i) entries.push_back({"e" + std::to_string(i), "", {}, {}});
  return make_zip(entries);
}

// Makes `depth` nested folders "d" below `top` (created), one level at a
// time from the parent's descriptor: the path outgrows PATH_MAX.
void make_deep_tree(const fs::path& top, size_t depth) {
  // The ASSERT macros need a function returning void, and a failure leaves this helper but not the
  // test that called it.
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (size_t i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(dir, "d", 0755), 0);
    const int child = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(child, 0);
    dir = child;
  }
  // A file at the bottom, so that the removal meets a deepest folder that is not empty.
  const int file = ::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(file);
  ::close(dir);
}

mode_t mode_of(const fs::path& p) {
  // Zeroed, so a path that cannot be read gives mode 0, which matches none of the expected modes.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask keeps the set-id and sticky bits, so a set-id bit that survived unpacking would show.
  return st.st_mode & 07777;
}

// The smallest useful SKILL.md: front matter, then a body that is not blank.
constexpr const char* kSkillMd = "---\nname: seo-audit\ndescription: d\n---\nAudit the site.\n";

// The path cases show that outer spaces go, a backslash stays part of the name, and `a/../b` is
// refused even though it would end inside the folder.
TEST(SkillZip, PathsAndModes) {
  struct PathCase {
    const char* name;
    std::optional<std::string> rel;
  } paths[] = {
      {"./SKILL.md", "SKILL.md"}, {"scripts//run.py", "scripts/run.py"}, {" a\\b ", "a\\b"}, {"/etc/x", std::nullopt},
      {"../x", std::nullopt},     {"a/../b", std::nullopt},              {"./", std::nullopt},
  };
  for (const PathCase& c : paths) EXPECT_EQ(sanitize_skill_file_path(c.name), c.rel) << c.name;

  Dir dir;
  // In scripts/, run.sh has no execute bit and becomes 0755, while own.sh has one and stays 0700.
  // The set-id bit of 04755 is dropped. The link entry, 0777, loses the other-write bit and
  // becomes 0775. tools/x.sh has no mode and gets 0644, so the .sh ending alone does not make a
  // script.
  const std::string zip = make_zip({
      {"SKILL.md", kSkillMd, std::nullopt, std::nullopt},
      {"scripts/", "", 040755, std::nullopt},
      {"scripts/run.sh", "echo", 0644, std::nullopt},
      {"scripts/own.sh", "echo", 0700, std::nullopt},
      {"scripts/setuid.sh", "echo", 04755, std::nullopt},
      {"scripts/link", "run.sh", 0120777, std::nullopt},
      {"references/a.md", "a", 0600, std::nullopt},
      {"tools/x.sh", "x", std::nullopt, std::nullopt},
      {"dos/readonly.txt", "r", std::nullopt, 0x01},
      {"dos/plain.txt", "p", std::nullopt, 0x20},
      {"\x80-cp437.md", "c", std::nullopt, std::nullopt},
  });
  ASSERT_TRUE(unpack_skill_zip(zip, dir.path()));
  struct ModeCase {
    const char* rel;
    mode_t mode;
  } modes[] = {
      {"SKILL.md", 0644}, {"scripts/run.sh", 0755}, {"scripts/own.sh", 0700}, {"scripts/setuid.sh", 0755},
      {"scripts/link", 0775}, {"references/a.md", 0600}, {"tools/x.sh", 0644}, {"dos/readonly.txt", 0444},
      {"dos/plain.txt", 0664},
  };
  for (const ModeCase& c : modes) EXPECT_EQ(mode_of(dir.path() / c.rel), c.mode) << c.rel;
  // symlink_status does not follow links, so a real link would fail here. The entry is unpacked as
  // a plain file that holds the link's target as text.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "scripts/link")));
  EXPECT_EQ(read(dir.path() / "scripts/link"), "run.sh");
  // In code page 437 the byte 0x80 is Ç; the name on disk is its UTF-8 form.
  EXPECT_EQ(read(dir.path() / "Ç-cp437.md"), "c");
}

TEST(SkillZip, RefusalsStopTheUnpacking) {
  const std::string mib(1 << 20, '\0');
  // The limit cases go one step over: 8 MiB and one byte, 33 levels, a 1025-byte name, 10001
  // entries. The 33-level name has 32 times "d/" and "f", 65 bytes, so it is the depth limit and
  // not the name limit that refuses it. In the "dotdot" case a good entry comes first and the
  // archive is still refused.
  struct Case {
    const char* what;
    std::string zip;
    std::string error;
  } cases[] = {
      {"dotdot", make_zip({{"ok.md", "x", {}, {}}, {"../evil", "x", {}, {}}}), "unsafe zip entry path `../evil`"},
      {"absolute", make_zip({{"/abs", "x", {}, {}}}), "unsafe zip entry path `/abs`"},
      {"escaping", make_zip({{"a/../../b", "x", {}, {}}}), "unsafe zip entry path `a/../../b`"},
      {"too big", make_zip({{"big.bin", std::string((8 << 20) + 1, '\0'), {}, {}}}), "zip entry `big.bin` exceeds size cap"},
      {"declared 0, 1 MiB out", patch_declared_size(make_zip({{"z.bin", mib, {}, {}}}), 0),
       "zip entry `z.bin` lied about its size"},
      {"declared 10, 1 MiB out", patch_declared_size(make_zip({{"z.bin", mib, {}, {}}}), 10),
       "zip entry `z.bin` lied about its size"},
      {"not a zip", "PK but not really", "open skill zip"},
      {"too deep", make_zip({{deep_name(kMaxEntryDepth + 1), "x", {}, {}}}),
       "zip entry `" + deep_name(kMaxEntryDepth + 1) + "` is 33 levels deep, over the 32-level limit"},
      {"long name", make_zip({{std::string(kMaxEntryNameBytes + 1, 'n'), "x", {}, {}}}),
       "zip entry 0 has a name of 1025 bytes, over the 1024-byte limit"},
      {"too many entries", many_entries(kMaxEntries + 1), "skill zip has 10001 entries, over the 10000-entry limit"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, since files unpacked before a refusal may remain.
    Dir dir;
    const Status s = unpack_skill_zip(c.zip, dir.path());
    ASSERT_FALSE(s) << c.what;
    // Compares the beginning, so text that follows the expected words does not matter.
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(c.error)) << c.what;
  }
}

TEST(SkillZip, TheTotalCapIs128MiBOfDeclaredSizes) {
  // 16 entries at the 8 MiB entry cap make exactly 128 MiB: all unpacked;
  // one byte more refuses the entry that carries it.
  Dir dir;
  const Status s = unpack_skill_zip(zeros_then_one(16, 8 << 20), dir.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "skill zip total extracted size exceeds cap");
  // Unpacking does not undo what it has written: f15, the last entry within the cap, is still
  // there. In ensure_skill the partial folder's destructor clears this away.
  EXPECT_EQ(fs::file_size(dir.path() / "f15"), 8u << 20);
  EXPECT_FALSE(fs::exists(dir.path() / "last"));
}

TEST(SkillZip, TheZipCommandsLinksAndModes) {
  // The test needs the external command, so it is skipped where that is not installed.
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zip command";
  Dir src, out;
  fs::create_directories(src.path() / "scripts");
  // The temporary stream closes at the end of the statement, so the content is on disk before zip
  // reads it.
  std::ofstream(src.path() / "SKILL.md") << kSkillMd;
  std::ofstream(src.path() / "scripts/run.sh") << "echo";
  fs::permissions(src.path() / "scripts/run.sh", static_cast<fs::perms>(04755));
  fs::create_symlink("run.sh", src.path() / "scripts/link");
  const std::string zip_path = (src.path() / "s.zip").string();
  // The y option stores the link itself instead of the file it points to. Changing into the folder
  // first gives relative entry names, and naming the two inputs keeps s.zip out of its own
  // archive.
  ASSERT_EQ(std::system(("cd '" + src.path().string() + "' && zip -qry '" + zip_path + "' SKILL.md scripts").c_str()), 0);
  ASSERT_TRUE(unpack_skill_zip(read(zip_path), out.path()));
  EXPECT_EQ(mode_of(out.path() / "scripts/run.sh"), 0755);
  EXPECT_EQ(mode_of(out.path() / "scripts/link"), 0775);
  EXPECT_EQ(read(out.path() / "scripts/link"), "run.sh");
}

// The fake workspace manager's DownloadSkill answering `zip` and `version`.
class EnsureSkill : public ::testing::Test {
 protected:
  EnsureSkill() {
    fake_ = test_support::FakeWorkspaceManager::start();
    client_ = *manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
  }
  void serve(std::string zip, std::string version) {
    // The handler runs after serve has returned, so it holds copies of the zip and the version.
    fake_->on_typed<proto::DownloadSkillRequest, proto::DownloadSkillResponse>(
        "DownloadSkill", [zip, version](const proto::DownloadSkillRequest& req, proto::DownloadSkillResponse& out, auto&) {
          out.set_skill_path(req.skill_path());
          out.set_zip(zip);
          out.set_version(version);
          return grpc::Status::OK;
        });
  }
  Status ensure(std::string slug, std::string wanted) {
    return rt_->block_on(cache::ensure_skill(client_, root_.path(), std::move(slug), std::move(wanted)));
  }
  size_t downloads() const { return fake_->calls_of("DownloadSkill").size(); }
  // Searches recursively, because a partial folder lies inside its category, as in
  // marketing/.seo-audit.partial-….
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_.path(), ec)) {
      if (e.path().filename().string().find(".partial-") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }

  // Members are destroyed in reverse order, so the runtime goes first, while the client, the fake
  // and the folder still exist.
  Dir root_;
  std::unique_ptr<test_support::FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::unique_ptr<runtime::Runtime> rt_ = runtime::testing::make_runtime(2);
};

TEST_F(EnsureSkill, FreshnessVersionsAndFailures) {
  const fs::path folder = root_.path() / "marketing/seo-audit";
  // The server answers 8 although 7 is asked for below; the sidecar must record what was served.
  serve(make_zip({{"SKILL.md", kSkillMd, {}, {}}}), "8");
  const Status first = ensure("marketing/seo-audit", "7");
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(read(folder / ".tolvo-version"), "8");
  EXPECT_EQ(downloads(), 1u);
  ASSERT_TRUE(ensure("marketing/seo-audit", "8"));
  // An empty wanted version accepts the copy whatever its sidecar says.
  ASSERT_TRUE(ensure("marketing/seo-audit", ""));
  EXPECT_EQ(downloads(), 1u);
  // The added line break must not make the copy look stale, because the sidecar is trimmed when
  // read.
  std::ofstream(folder / ".tolvo-version") << "9\n";
  ASSERT_TRUE(ensure("marketing/seo-audit", "9"));
  EXPECT_EQ(downloads(), 1u);
  ASSERT_TRUE(ensure("marketing/seo-audit", "7"));  // stale: 8 was recorded for 7
  EXPECT_EQ(downloads(), 2u);

  // Valid front matter but a body of blanks. The archive unpacks without error, and the check
  // before the rename rejects it.
  serve(make_zip({{"SKILL.md", "---\nname: x\ndescription: d\n---\n  \n", {}, {}}}), "");
  Status s = ensure("marketing/empty", "3");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "downloaded skill marketing/empty did not contain a valid SKILL.md");
  EXPECT_FALSE(fs::exists(root_.path() / "marketing/empty"));

  // The good SKILL.md does not save the archive: one bad entry fails the whole attempt.
  serve(make_zip({{"SKILL.md", kSkillMd, {}, {}}, {"../evil", "x", {}, {}}}), "1");
  s = ensure("marketing/seo-audit", "2");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unsafe zip entry path `../evil`");
  EXPECT_FALSE(fs::exists(folder));  // the stale copy went before the download

  serve("", "1");
  s = ensure("marketing/seo-audit", "2");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "downloaded skill zip for marketing/seo-audit is empty");
  fake_->fail_next("DownloadSkill", 1, grpc::StatusCode::NOT_FOUND);
  s = ensure("marketing/seo-audit", "2");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "download skill marketing/seo-audit");
  // The slug is refused before a path is built or the server is asked.
  s = ensure("Bad/slug", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid skill path `Bad/slug`");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(folder));

  // Neither side names a version, so the skill is installed without a sidecar.
  serve(make_zip({{"SKILL.md", kSkillMd, {}, {}}}), "");
  ASSERT_TRUE(ensure("marketing/seo-audit", ""));
  EXPECT_FALSE(fs::exists(folder / ".tolvo-version"));
}

TEST_F(EnsureSkill, OneDownloadForTwoCallersAndSlugsInParallel) {
  serve(make_zip({{"SKILL.md", kSkillMd, {}, {}}}), "5");
  // Holds one download back for 200 ms, to give the callers time to overlap.
  fake_->delay_next("DownloadSkill", 1, std::chrono::milliseconds(200));
  auto both = [this]() -> boost::asio::awaitable<std::tuple<Status, Status, Status>> {
    // The two a/x callers share a lock: the second waits, finds version 5 in place and does not
    // download. b/y has a lock of its own.
    co_return co_await runtime::join_all(cache::ensure_skill(client_, root_.path(), "a/x", "5"),
                                         cache::ensure_skill(client_, root_.path(), "a/x", "5"),
                                         cache::ensure_skill(client_, root_.path(), "b/y", "5"));
  };
  auto [first, second, other] = rt_->block_on(both());
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_TRUE(other);
  std::vector<std::string> asked;
  for (const auto& call : fake_->calls_of("DownloadSkill")) {
    proto::DownloadSkillRequest r;
    ASSERT_TRUE(r.ParseFromString(call.request));
    asked.push_back(r.skill_path());
  }
  // Three callers, two requests. The order is left open because the two slugs run in parallel.
  EXPECT_THAT(asked, ::testing::UnorderedElementsAre("a/x", "b/y"));
}

// A partial tree deeper than the open-files limit, left by an earlier try,
// goes before the next download; a zip that would make one is refused.
TEST_F(EnsureSkill, DeepPartialTreesGoUnderTheOpenFilesLimit) {
  fs::create_directories(root_.path() / "marketing");
  // The name starts with `.seo-audit.partial-`, so remove_stale takes it for a leftover of this
  // skill.
  make_deep_tree(root_.path() / "marketing/.seo-audit.partial-old", 3000);
  // The second name is 2999 times "d/" and "f", 5999 bytes, and is refused for its length.
  serve(make_zip({{"SKILL.md", kSkillMd, {}, {}}, {deep_name(3000), "x", {}, {}}}), "1");
  rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  // The soft limit is lowered to 1024 at most, far below the 3000 levels, and is not raised where
  // it was lower already.
  low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The old limit comes back right after this call and before the assertions, which could leave
  // the test early.
  const Status s = ensure("marketing/seo-audit", "1");
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr("over the 1024-byte limit"));
  // Covers both the old deep tree and the partial folder of the attempt that just failed.
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(root_.path() / "marketing/seo-audit"));
}

TEST_F(EnsureSkill, AnAbortedDownloadLeavesNoFolder) {
  std::promise<void> arrived, release;
  // Unlike a plain future, a shared_future can be captured by copy.
  std::shared_future<void> released = release.get_future().share();
  const std::string zip = make_zip({{"SKILL.md", kSkillMd, {}, {}}});
  fake_->on("DownloadSkill", [&arrived, released, zip](const std::string&, test_support::FakeState&) {
    // A promise can be set once, so this handler is good for a single request.
    arrived.set_value();
    released.wait();
    proto::DownloadSkillResponse out;
    out.set_zip(zip);
    return test_support::Reply{grpc::Status::OK, out.SerializeAsString()};
  });
  auto task = runtime::spawn(rt_->executor(), cache::ensure_skill(client_, root_.path(), "a/x", "5"));
  // Waits until the request has reached the server, so the abort hits a download in progress and
  // not a task that has yet to start.
  arrived.get_future().wait();
  task.abort();
  auto joined = rt_->block_on(task.join());
  // Released after the join, so the reply cannot complete the task first; without it the handler
  // would wait for good.
  release.set_value();
  EXPECT_FALSE(joined);
  EXPECT_FALSE(fs::exists(root_.path() / "a/x"));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace tolvo::agent::skills::cache
