// Unpacking a catalog skill's zip into its folder (see cache.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "lib/base/unique_fd.h"
#include "lib/base/utf8.h"
#include "lib/runtime/blocking.h"
#include "src/agent/skills/cache.h"
#include "src/paths/beneath.h"

namespace tolvo::agent::skills::cache {
namespace {

namespace fs = std::filesystem;
namespace beneath = paths::beneath;

// Texts for errors and their contexts; a pattern with `{}` is filled in by fmt::format where the
// error is made.
constexpr std::string_view kOpenZip = "open skill zip";
// Takes the entry's index while its name is still unknown, and the name once it has been decoded.
constexpr std::string_view kReadEntry = "read zip entry {}";
constexpr std::string_view kReadName = "read name of zip entry {}";
constexpr std::string_view kUnsafePath = "unsafe zip entry path `{}`";
constexpr std::string_view kCreateParent = "create parent for {}";
constexpr std::string_view kEntryTooBig = "zip entry `{}` exceeds size cap";
constexpr std::string_view kTotalTooBig = "skill zip total extracted size exceeds cap";
constexpr std::string_view kLied = "zip entry `{}` lied about its size";
constexpr std::string_view kWriteFile = "write skill file {}";
constexpr std::string_view kSetMode = "set mode for {}";
constexpr std::string_view kTooManyEntries = "skill zip has {} entries, over the {}-entry limit";
constexpr std::string_view kNameTooLong = "zip entry {} has a name of {} bytes, over the {}-byte limit";
constexpr std::string_view kTooDeep = "zip entry `{}` is {} levels deep, over the {}-level limit";
constexpr std::string_view kEmptyZip = "downloaded skill zip for {} is empty";
constexpr std::string_view kCreateDir = "create skill dir for {}";
constexpr std::string_view kTask = "extract skill zip task";

// Bits tested by archive_mode in the attributes of an entry made under DOS.
constexpr uint8_t kDosDirectory = 0x10;
constexpr uint8_t kDosReadOnly = 0x01;

// Code page 437 above ASCII, as UTF-8.
constexpr std::array<std::string_view, 128> kCp437 = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å", "É", "æ", "Æ", "ô", "ö", "ò",
    "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½",
    "¼", "¡", "«", "»", "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐", "└", "┴",
    "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫",
    "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ",
    "ε", "∩", "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00a0"};

// Keeps a name that is valid UTF-8 and otherwise maps each byte above ASCII through kCp437. The
// bytes `caf` 0x82 are not UTF-8, so 0x82 looks up index 2 and the result is `café`. The choice is
// made for the name as a whole, so the two encodings are not mixed within one name.
std::string decode_name(std::string_view raw) {
  if (utf8::is_valid(raw)) return std::string(raw);
  std::string out;
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out += kCp437[b - 0x80];
    }
  }
  return out;
}

// Must be called while the libzip object behind `text` is still alive, since the text belongs to
// that object; the copy made here outlives it.
Error zip_error(std::string_view text, std::string context) { return Error::msg(std::string(text)).context(std::move(context)); }

// The Unix mode the archive records for entry `i`, if any.
std::optional<mode_t> archive_mode(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // Attributes of 0 count as not recorded, which leaves the choice of mode to
  // apply_extracted_mode.
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0 || attr == 0) return std::nullopt;
  if (opsys == ZIP_OPSYS_DOS) {
    // DOS has no Unix permissions, so the mode is made up from two bits: a read-only plain file
    // gets 0664 without 0222, which is 0444.
    mode_t mode = (attr & kDosDirectory) ? 0775 : 0664;
    if (attr & kDosReadOnly) mode &= ~static_cast<mode_t>(0222);
    return mode;
  }
  // Unix modes sit in the upper 16 bits and include the file type: 0x81A40000 gives 0100644. The
  // type bits are still there on return; apply_extracted_mode masks them off and leaves 0644.
  const mode_t upper = attr >> 16;
  if (upper == 0) return std::nullopt;
  return upper;
}

struct ZipCloser {
  // Closes the archive without writing anything back, and releases the source it was opened from.
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

// Maps an entry name to the relative path it is written under, without surrounding white space. An
// empty result means the name was refused, and unpack_skill_zip then fails the whole archive
// instead of skipping the entry.
std::optional<std::string> sanitize_skill_file_path(std::string_view name) {
  return paths::beneath::plain_relative(utf8::trim(name));
}

// Sets the final permissions through the open descriptor, so the path is not looked up again and
// the umask plays no part. Without a recorded mode a file gets 0644, or 0755 under scripts/.
Status apply_extracted_mode(int fd, std::string_view rel, std::optional<mode_t> mode) {
  const bool script = rel == "scripts" || rel.starts_with("scripts/");
  mode_t bits = mode.value_or(script ? 0755 : 0644) & 0777;
  // Other-write never survives: a link entry (0777) would make a file that
  // anyone can change and that the user later runs.
  bits &= ~static_cast<mode_t>(S_IWOTH);
  // A file under scripts/ must be runnable: a recorded 0644 has no execute bit and becomes 0755,
  // while 0700 already has one and stays as it is.
  if (script && (bits & 0111) == 0) bits |= 0755;
  if (::fchmod(fd, bits) != 0) return fail(Error::from_errno(errno).context(fmt::format(kSetMode, rel)));
  return {};
}

// Writes the archive's files under `folder`, one entry at a time, and stops at the first problem.
// Files written before a failure stay in the folder. The work blocks, so extract_skill_zip runs it
// through run_blocking.
Status unpack_skill_zip(std::string_view zip, const fs::path& folder) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It reads straight from `zip`, so those bytes must
  // stay alive as long as `za`.
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
  if (src == nullptr) {
    Error e = zip_error(zip_error_strerror(&err), std::string(kOpenZip));
    zip_error_fini(&err);
    return fail(std::move(e));
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    // A failed open does not take over the source, so it is freed here; after a successful open it
    // belongs to `za`.
    zip_source_free(src);
    Error e = zip_error(zip_error_strerror(&err), std::string(kOpenZip));
    zip_error_fini(&err);
    return fail(std::move(e));
  }
  zip_error_fini(&err);
  // Every later path is resolved from this descriptor, not from the text of `folder`.
  auto root = beneath::open_root(folder);
  if (!root) return fail(std::move(root.error()).context(fmt::format(kCreateDir, folder.string())));

  uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  // Folder entries count towards this limit too, although the loop skips them.
  if (count > 0 && static_cast<uint64_t>(count) > kMaxEntries) return fail(fmt::format(kTooManyEntries, count, kMaxEntries));
  for (zip_int64_t n = 0; n < count; ++n) {
    const auto i = static_cast<zip_uint64_t>(n);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, 0, &st) != 0) {
      return fail(zip_error(zip_strerror(za.get()), fmt::format(kReadEntry, n)));
    }
    // Raw bytes, so that decode_name and not libzip picks the encoding.
    const char* raw = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return fail(zip_error(zip_strerror(za.get()), fmt::format(kReadName, n)));
    if (const size_t bytes = std::strlen(raw); bytes > kMaxEntryNameBytes) {
      return fail(fmt::format(kNameTooLong, n, bytes, kMaxEntryNameBytes));
    }
    const std::string name = decode_name(raw);
    // Folder entries are not created for themselves: make_parent creates the folders that files
    // need, so an empty folder in the archive leaves nothing on disk.
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    const std::optional<std::string> rel = sanitize_skill_file_path(name);
    if (!rel) return fail(fmt::format(kUnsafePath, name));
    // Levels are slashes plus one: `scripts/lib/a.py` has two slashes and is 3 deep.
    if (const size_t depth = static_cast<size_t>(std::count(rel->begin(), rel->end(), '/')) + 1; depth > kMaxEntryDepth) {
      return fail(fmt::format(kTooDeep, *rel, depth, kMaxEntryDepth));
    }
    auto parent = beneath::make_parent(root->get(), *rel);
    if (!parent) return fail(std::move(parent.error()).context(fmt::format(kCreateParent, *rel)));
    // An entry without a recorded size is taken as 0 bytes, so any data in it fails below as a
    // false size.
    const uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (declared > kMaxEntryBytes) return fail(fmt::format(kEntryTooBig, name));
    // Each size has passed the entry cap before it is added, and the total is checked after each
    // addition, so the sum cannot wrap round.
    total += declared;
    if (total > kMaxTotalBytes) return fail(std::string(kTotalTooBig));

    // No more than the entry declared (at most 8 MiB) and one byte: libzip
    // hands out a deflated entry's whole data whatever its header says.
    const uint64_t allowed = std::min(declared, kMaxEntryBytes);
    std::unique_ptr<zip_file_t, FileCloser> in(zip_fopen_index(za.get(), i, 0));
    if (!in) return fail(zip_error(zip_strerror(za.get()), fmt::format(kReadEntry, name)));
    // The extra byte exposes a false size: an entry that declares 100 bytes gets a buffer of 101,
    // and filling the last one proves there was more.
    std::string data(static_cast<size_t>(allowed) + 1, '\0');
    size_t got = 0;
    // zip_fread may return less than asked for, so reading goes on until the buffer is full or the
    // data ends.
    while (got < data.size()) {
      const zip_int64_t r = zip_fread(in.get(), data.data() + got, data.size() - got);
      if (r < 0) return fail(zip_error(zip_file_strerror(in.get()), fmt::format(kReadEntry, name)));
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    if (got > allowed) return fail(fmt::format(kLied, name));
    // An entry with less data than it declared is accepted, and only the bytes that were read are
    // written.
    data.resize(got);

    // The data is complete and checked before the file is opened, so a refused entry does not
    // truncate an existing file. A new file starts as 0600 and gets its wider mode only once its
    // content is written.
    auto fd = beneath::open(root->get(), *rel, beneath::Links::kRefused, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return fail(std::move(fd.error()).context(fmt::format(kWriteFile, *rel)));
    if (const int code = write_all(fd->get(), data); code != 0) {
      return fail(Error::from_errno(code).context(fmt::format(kWriteFile, *rel)));
    }
    if (auto m = apply_extracted_mode(fd->get(), *rel, archive_mode(za.get(), i)); !m) return m;
  }
  return {};
}

// Takes its arguments by value because the coroutine can outlive the caller's objects. An empty
// download is reported by slug before any folder is created.
boost::asio::awaitable<Status> extract_skill_zip(std::string slug, std::string zip, fs::path folder) {
  if (zip.empty()) co_return fail(fmt::format(kEmptyZip, slug));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return fail(Error::from_errno(ec.value()).context(fmt::format(kCreateDir, slug)));
  // The closure owns the bytes and the path, so the blocking task does not depend on this
  // coroutine's parameters.
  auto work = [zip = std::move(zip), folder] { return unpack_skill_zip(zip, folder); };
  try {
    co_return co_await runtime::run_blocking(std::move(work));
  } catch (const boost::system::system_error& e) {
    // Cancellation goes on as an exception, so that the caller does not take it for a failed
    // unpack; other exceptions become a failed Status.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return fail(Error::msg(e.what()).context(std::string(kTask)));
  } catch (const std::exception& e) {
    co_return fail(Error::msg(e.what()).context(std::string(kTask)));
  }
}

}  // namespace tolvo::agent::skills::cache
