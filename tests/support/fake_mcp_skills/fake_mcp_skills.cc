/*
 * Builds a skill's list entry and its readable resources from one set of files, so that the
 * digests and sizes announced match the bytes served.
 */
#include "tests/support/fake_mcp_skills/fake_mcp_skills.h"

#include "lib/crypto/crypto.h"

namespace tolvo::fake_mcp {

Json skill_resource(const std::string& uri, const std::string& bytes) {
  Json r = Json::object();
  r["uri"] = uri;
  // Digest and size cover the raw bytes, even when add_skill serves the file as base64 text, so a
  // reader must decode first and then compare.
  r["digest"] = "sha256:" + crypto::sha256_hex(bytes);
  r["size"] = bytes.size();
  return r;
}

void add_skill(Json& script, const std::string& base, Json frontmatter, const std::vector<SkillFileDoc>& files) {
  Json entry = Json::object();
  entry["uri"] = base + "/SKILL.md";
  entry["frontmatter"] = std::move(frontmatter);
  Json resources = Json::array();
  for (const SkillFileDoc& f : files) {
    const std::string uri = base + "/" + f.rel;
    resources.push_back(skill_resource(uri, f.bytes));
    Json served = Json::object();
    if (f.blob) {
      served["blob"] = crypto::base64_encode(f.bytes);
    } else {
      served["text"] = f.bytes;
    }
    script["resources"][uri] = std::move(served);
  }
  entry["resources"] = std::move(resources);
  script["skills"].push_back(std::move(entry));
}

}  // namespace tolvo::fake_mcp
