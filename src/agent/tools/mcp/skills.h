// Skills that MCP servers serve through the skills extension: the listed
// entries checked and registered under generated names, one guide skill per
// server, and the reads of a skill's files with "resources/read", accepted
// only when size, SHA-256 digest and frontmatter match the listing.
//
//   McpSkillSources sources;
//   std::vector<Skill> listed = sources.register_server("Acme_Docs", "Acme Docs", transport, entries, taken);
//   Result<std::string> body = co_await sources.fetch_body("mcp_Acme_Docs_pdf");
//
// The run set-up registers every connected server, then shares the sources
// read-only (runner, load_skill). Nothing is cached: every fetch reads and
// verifies again. Errors are the plain texts the model is shown.
//
// Thread safety: registration is single-threaded; afterwards any number of
// tasks may read and fetch at once (the transports lock for themselves).
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_SKILLS_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_SKILLS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "src/agent/skills/skill.h"
#include "src/agent/tools/mcp/capabilities.h"
#include "src/agent/tools/mcp/transport.h"

namespace tolvo::agent::tools::mcp::skills {

// At most this many resources per skill, and this many bytes in all.
inline constexpr size_t kMaxSkillFiles = 512;
inline constexpr uint64_t kMaxSkillBytes = 16 * 1024 * 1024;

// One file of a skill as listed.
struct SkillFile {
  std::string uri;
  std::string digest;  // "sha256:…", ASCII letters lower-cased
  uint64_t size = 0;
};

// One registered skill entry.
struct SkillEntry {
  std::string uri;   // the SKILL.md resource
  std::string base;  // uri without "/SKILL.md"
  std::vector<SkillFile> files;  // listing order
  json::OrderedJson frontmatter;

  // The paths, relative to base, of the files other than SKILL.md.
  std::vector<std::string> supporting_files() const;
};

// A registered skill with the server it came from.
struct McpSkill {
  std::string server;  // display name
  SkillEntry entry;
  std::shared_ptr<const McpToolTransport> transport;

  // The verified bytes of `file`, read with "resources/read".
  boost::asio::awaitable<Result<std::string>> read(const SkillFile& file) const;
};

class McpSkillSources {
 public:
  // Checks and records `entries` (listing order) of one server; each name
  // registered is added to `taken`, a name already there is skipped. A
  // refused entry costs one warning. Returns the registered skills (empty
  // body, path "mcp://{ident}#{uri}").
  std::vector<agent::skills::Skill> register_server(std::string_view ident, std::string_view display,
                                                    std::shared_ptr<const McpToolTransport> transport,
                                                    const std::vector<json::OrderedJson>& entries,
                                                    std::set<std::string, std::less<>>& taken);

  bool contains(std::string_view name) const;
  // The skill of `name`, or "unknown MCP skill `{}`".
  Result<const McpSkill*> get(std::string_view name) const;

  // The text the model gets for the skill: the source line, its supporting
  // files, a blank line and the verified body.
  boost::asio::awaitable<Result<std::string>> fetch_body(std::string name) const;
  // The text of the file at `rel` (relative, without "..") of the skill.
  boost::asio::awaitable<Result<std::string>> fetch_file(std::string name, std::string rel) const;

 private:
  std::unordered_map<std::string, McpSkill> skills_;
};

// `skills` with the bodies of those registered in `sources` and named in
// `loaded` fetched afresh, one after the other; a failure logs a warning
// and gives the body "(skill content unavailable: {})".
boost::asio::awaitable<std::vector<agent::skills::Skill>> with_loaded_bodies(
    std::shared_ptr<const McpSkillSources> sources, std::vector<agent::skills::Skill> skills,
    std::vector<std::string> loaded);

// A listed resource object, or "skill resource needs uri, sha256 digest and size".
Result<SkillFile> parse_file(const json::OrderedJson& value);

// The bytes of `uri` in a "resources/read" result (the matching content,
// else the first; text as UTF-8, blob decoded from base64).
Result<std::string> resource_bytes(const json::OrderedJson& result, std::string_view uri);

// Whether `bytes` have the listed size and digest of `file`.
Status verify(std::string_view bytes, const SkillFile& file);

// The body of a SKILL.md text whose frontmatter, read as JSON, equals the
// listing's (key order aside), trimmed.
Result<std::string> checked_body(std::string_view text, const SkillEntry& entry);

// The guide skill "mcp_{ident}" from the server's instructions and its
// registered skills; none when both are empty. (The system prompt finds the
// guides with prompt::mcp_guides.)
std::optional<agent::skills::Skill> guide_skill(std::string_view ident, std::string_view display,
                                                const json::OrderedJson& initialize_result,
                                                const std::vector<agent::skills::Skill>& registered);

}  // namespace tolvo::agent::tools::mcp::skills

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_SKILLS_H_
