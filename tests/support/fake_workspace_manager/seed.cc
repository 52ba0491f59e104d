/*
 * Turns a seed's JSON text into the contents of a running fake. load_seed parses the text and
 * hands the tree to load, which works through the sections in a fixed order. Sections that report
 * a Status come first, inside one with_state call, and a failure there ends the load before
 * sessions and later sections are touched. The skill catalog, responses and faults follow, outside
 * those callbacks, and take the fake rather than its state. Nothing is rolled back: what was
 * stored before an error stays. JSON of the wrong type often surfaces as an exception, which
 * load_seed turns into a failed Status.
 */
#include "tests/support/fake_workspace_manager/seed.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include <zip.h>

#include <memory>

#include "lib/crypto/crypto.h"
#include "proto/service.h"

namespace tolvo::test_support {

namespace {

using nlohmann::json;

// Reads an optional text member: absent or null gives an empty string, while a number, list or
// other type makes get throw, which load_seed reports as an invalid seed.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
}

// `files` (name to content) as one zip archive, in memory.
Result<std::string> zip_files(const json& files) {
  // The archive is written into a memory source that starts empty, then read back from that same
  // source once zip_close has filled it.
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_error_fini(&err);
  if (buffer == nullptr) return fail("skill_catalog: cannot make a zip");
  // The opened archive takes over one reference, which zip_close or zip_discard releases. This
  // extra one keeps the buffer alive so that the finished bytes can still be read after the close.
  zip_source_keep(buffer);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, nullptr);
  if (za == nullptr) {
    zip_source_free(buffer);
    return fail("skill_catalog: cannot make a zip");
  }
  std::vector<std::unique_ptr<std::string>> contents;  // alive until zip_close
  for (const auto& [name, content] : files.items()) {
    if (!content.is_string()) {
      zip_discard(za);
      zip_source_free(buffer);
      return fail("skill_catalog: file " + name + " is not a string");
    }
    // libzip gets a pointer here, not a copy, and reads the bytes only in zip_close. Each string
    // has its own heap object because a growing vector moves its elements, which would also move
    // the characters of a short string stored inside it.
    contents.push_back(std::make_unique<std::string>(content.get<std::string>()));
    zip_file_add(za, name.c_str(), zip_source_buffer(za, contents.back()->data(), contents.back()->size(), 0),
                 ZIP_FL_OVERWRITE);
  }
  // The entries are written out here, so the read below must come after this call.
  zip_close(za);
  std::string out;
  zip_stat_t st;
  if (zip_source_open(buffer) == 0) {
    if (zip_source_stat(buffer, &st) == 0) {
      out.resize(st.size);
      zip_source_read(buffer, out.data(), out.size());
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return out;
}

// Maps a gRPC code's name, in exact upper case, to its value. A name outside the table is an error
// rather than a default, so a misspelt code ends the load instead of scripting a different
// failure.
Result<grpc::StatusCode> code_named(const std::string& name) {
  static const std::map<std::string, grpc::StatusCode> kCodes = {
      {"UNAVAILABLE", grpc::StatusCode::UNAVAILABLE},
      {"UNAUTHENTICATED", grpc::StatusCode::UNAUTHENTICATED},
      {"FAILED_PRECONDITION", grpc::StatusCode::FAILED_PRECONDITION},
      {"NOT_FOUND", grpc::StatusCode::NOT_FOUND},
      {"INTERNAL", grpc::StatusCode::INTERNAL},
      {"UNKNOWN", grpc::StatusCode::UNKNOWN},
      {"PERMISSION_DENIED", grpc::StatusCode::PERMISSION_DENIED},
  };
  auto it = kCodes.find(name);
  if (it == kCodes.end()) return fail("unknown status code: " + name);
  return it->second;
}

// Builds one session with its messages. The first four fields are set in any case, empty when
// absent; the optional ones are set only when their key is present, so a field left out of the
// seed stays unset. A key given as null still sets its field, to the empty string.
void add_session(const json& s, FakeState& st) {
  FakeSession fs;
  proto::Session& p = fs.session;
  p.set_id(str(s, "id"));
  p.set_session_key(str(s, "session_key"));
  p.set_created_at(str(s, "created_at"));
  p.set_last_active_at(str(s, "last_active_at"));
  if (s.contains("project_id")) p.set_project_id(str(s, "project_id"));
  if (s.contains("summary")) p.set_summary(str(s, "summary"));
  if (s.contains("file_system_type")) p.set_file_system_type(str(s, "file_system_type"));
  if (s.contains("project_name")) p.set_project_name(str(s, "project_name"));
  if (s.contains("session_kind")) p.set_session_kind(str(s, "session_kind"));
  if (s.contains("client_kind")) p.set_client_kind(str(s, "client_kind"));
  // A value that is not a JSON boolean counts as false here instead of throwing.
  if (s.contains("onboarding")) p.set_onboarding(s["onboarding"].is_boolean() && s["onboarding"].get<bool>());
  for (const json& m : s.value("messages", json::array())) {
    FakeMessage fm;
    fm.message.set_id(str(m, "id"));
    fm.message.set_role(str(m, "role"));
    fm.message.set_content(str(m, "content"));
    fm.message.set_user_id(str(m, "user_id"));
    fm.message.set_model(str(m, "model"));
    fm.message.set_assistant_message_id(str(m, "assistant_message_id"));
    fm.message.set_sent_at(str(m, "sent_at"));
    for (const json& key : m.value("media", json::array())) fm.message.add_media(key.get<std::string>());
    if (m.contains("created_at")) fm.message.set_created_at(str(m, "created_at"));
    // A message without a status counts as finished, so plain history needs no status in the seed.
    fm.status = m.contains("status") ? str(m, "status") : std::string("done");
    fs.messages.push_back(std::move(fm));
  }
  // `p` refers into `fs`, so it must not be used after this move. A repeated id replaces the
  // earlier session together with its messages.
  st.sessions[p.id()] = std::move(fs);
}

// "responses": {"Method": [message, ...]}, each message in protobuf's JSON
// mapping of the method's response type.
Status load_responses(const json& responses, FakeWorkspaceManager& fake) {
  if (!responses.is_object()) return fail("responses: not an object of methods");
  // The generated descriptors give each method's response type by name, so a method added to the
  // service can be seeded without a change here.
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      proto::WorkspaceManager::service_full_name());
  for (const auto& [method, list] : responses.items()) {
    const google::protobuf::MethodDescriptor* m = service->FindMethodByName(method);
    if (m == nullptr) return fail("responses: unknown method " + method);
    if (!list.is_array()) return fail("responses." + method + ": not an array of messages");
    // The factory owns the prototype; New() below makes a separate message from it that this code
    // owns.
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->output_type());
    std::vector<std::string> encoded;
    for (size_t i = 0; i < list.size(); ++i) {
      std::unique_ptr<google::protobuf::Message> message(prototype->New());
      auto parsed = google::protobuf::util::JsonStringToMessage(list[i].dump(), message.get());
      if (!parsed.ok()) {
        return fail("responses." + method + "[" + std::to_string(i) +
                    "]: " + std::string(parsed.message()));
      }
      // Replies are kept as wire bytes, so one store can hold the responses of methods with
      // different types.
      encoded.push_back(message->SerializeAsString());
    }
    // Handed over only once the whole list has parsed: a bad element leaves this method's replies
    // as they were, though methods handled before it are already set.
    fake.set_replies(method, std::move(encoded));
  }
  return {};
}

// `key`: {name: message}, each message in protobuf's JSON mapping, into `out`.
template <class Message>
Status load_messages(const json& root, const char* key, std::map<std::string, Message>& out) {
  // Copied into a named local because items() only refers to its object; a temporary from value()
  // would be gone before the loop body ran. The other loaders that loop over items() do the same.
  const json members = root.value(key, json::object());
  if (!members.is_object()) return fail(std::string(key) + ": not an object");
  for (const auto& [name, value] : members.items()) {
    Message m;
    // With its default options the parser refuses unknown fields, so a misspelt field name fails
    // the seed. That is also why other loaders erase their own extra keys before parsing.
    auto parsed = google::protobuf::util::JsonStringToMessage(value.dump(), &m);
    if (!parsed.ok()) return fail(std::string(key) + "." + name + ": " + std::string(parsed.message()));
    out[name] = std::move(m);
  }
  return {};
}

// Schemas and server lists may be written as JSON: they become the texts
// (and bytes, base64 in protobuf's mapping) the messages carry.
json with_texts(json root) {
  // Works on its own copy of the seed, taken by value. Members of an unexpected shape are passed
  // over unchanged and left for load_messages to refuse.
  if (root.contains("actions") && root["actions"].is_object()) {
    for (auto& [provider, actions] : root["actions"].items()) {
      if (!actions.is_object() || !actions.contains("actions") || !actions["actions"].is_array()) continue;
      for (json& a : actions["actions"]) {
        for (const char* key : {"input_schema", "output_schema"}) {
          // Only objects and arrays are converted. A schema given as a string is left alone and so
          // must already be base64, unlike the schemas of triggers and MCP tools, whose strings
          // are encoded as plain text.
          if (a.is_object() && a.contains(key) && a[key].is_structured()) {
            a[key] = crypto::base64_encode(a[key].dump());
          }
        }
      }
    }
  }
  if (root.contains("connections") && root["connections"].is_object()) {
    for (auto& [project, c] : root["connections"].items()) {
      if (c.is_object() && c.contains("mcp_servers_json") && c["mcp_servers_json"].is_structured()) {
        // Dumped without base64, because this field is text in the message and not bytes.
        c["mcp_servers_json"] = c["mcp_servers_json"].dump();
      }
    }
  }
  return root;
}

// "approvals": {"RunAction" | "AuthorizeMcpTool" | "AskUser": [answer, ...]},
// each answer the response in protobuf's JSON mapping (RunAction's `result`
// as plain text) with an optional "provider" and "name".
Status load_approvals(const json& root, FakeState& st) {
  const json approvals = root.value("approvals", json::object());
  if (!approvals.is_object()) return fail("approvals: not an object of methods");
  // The default instances are static objects owned by protobuf and serve only as factories: the
  // method name picks one, and New() makes an empty answer of that type.
  const std::map<std::string, const google::protobuf::Message*> types = {
      {"RunAction", &proto::RunActionResult::default_instance()},
      {"AuthorizeMcpTool", &proto::AuthorizeMcpToolResult::default_instance()},
      {"AskUser", &proto::AskUserResult::default_instance()}};
  for (const auto& [method, list] : approvals.items()) {
    auto type = types.find(method);
    if (type == types.end()) return fail("approvals: unknown method " + method);
    if (!list.is_array()) return fail("approvals." + method + ": not an array of answers");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string where = "approvals." + method + "[" + std::to_string(i) + "]";
      json entry = list[i];
      if (!entry.is_object()) return fail(where + ": not an object");
      FakeApproval a;
      // Both keys belong to the fake and not to the response message, so they are moved into the
      // FakeApproval and erased; left in place, they would be unknown fields to the parser.
      for (auto [key, out] : {std::pair{"provider", &a.provider}, std::pair{"name", &a.name}}) {
        if (!entry.contains(key)) continue;
        if (!entry[key].is_string()) return fail(where + "." + key + ": not a string");
        *out = entry[key].get<std::string>();
        entry.erase(key);
      }
      // `result` is a bytes field, which the JSON mapping reads as base64, so plain text is
      // encoded first. The other two methods' answers go to the parser as written.
      if (method == "RunAction" && entry.contains("result") && entry["result"].is_string()) {
        entry["result"] = crypto::base64_encode(entry["result"].get<std::string>());
      }
      std::unique_ptr<google::protobuf::Message> m(type->second->New());
      auto parsed = google::protobuf::util::JsonStringToMessage(entry.dump(), m.get());
      if (!parsed.ok()) return fail(where + ": " + std::string(parsed.message()));
      // Serialized so that the answers of all three types fit the same FakeApproval field. Answers
      // are appended, so each method keeps its list in seed order.
      a.reply = m->SerializeAsString();
      st.approvals[method].push_back(std::move(a));
    }
  }
  // "connectors" is a top-level section of its own, a plain list of matches, read only after the
  // approvals have loaded.
  const json connectors = root.value("connectors", json::array());
  if (!connectors.is_array()) return fail("connectors: not an array of matches");
  for (size_t i = 0; i < connectors.size(); ++i) {
    proto::ConnectorMatch m;
    auto parsed = google::protobuf::util::JsonStringToMessage(connectors[i].dump(), &m);
    if (!parsed.ok()) return fail("connectors[" + std::to_string(i) + "]: " + std::string(parsed.message()));
    st.connectors.push_back(std::move(m));
  }
  return {};
}

// "canvases": [{canvas_id, name, ..., "files": {path: text}, "manifest": {...}}]
// in protobuf's JSON mapping of CanvasDetail, files and manifest as JSON.
Status load_canvases(const json& root, FakeState& st) {
  const json list = root.value("canvases", json::array());
  if (!list.is_array()) return fail("canvases: not an array of canvases");
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string where = "canvases[" + std::to_string(i) + "]";
    json c = list[i];
    if (!c.is_object()) return fail(where + ": not an object");
    if (c.contains("files")) {
      const json& files = c["files"];
      if (!files.is_object()) return fail(where + ".files: not an object of texts");
      // Checked here because the files travel as one JSON text: once dumped, the protobuf parser
      // sees a single string and could not notice a file that is not text.
      for (const auto& [path, text] : files.items()) {
        if (!text.is_string()) return fail(where + ".files." + path + ": not a string");
      }
      // `files` refers into `c`, so the dump has to come before the erase.
      c["files_json"] = files.dump();
      c.erase("files");
    }
    if (c.contains("manifest")) {
      c["manifest_json"] = c["manifest"].dump();
      c.erase("manifest");
    }
    proto::CanvasDetail d;
    auto parsed = google::protobuf::util::JsonStringToMessage(c.dump(), &d);
    if (!parsed.ok()) return fail(where + ": " + std::string(parsed.message()));
    // The id is the key in st.canvases, so a canvas without one is refused instead of being stored
    // under an empty key.
    if (d.canvas_id().empty()) return fail(where + ".canvas_id: missing");
    // An absent version reads as 0, so a canvas that names none starts at version 1; an explicit 0
    // becomes 1 as well.
    if (d.version() == 0) d.set_version(1);
    st.canvases[d.canvas_id()] = std::move(d);
  }
  return {};
}

// Bytes written as JSON (or as plain text) become base64 for protobuf's mapping.
void bytes_field(json& object, const char* key) {
  // An absent key stays absent, leaving the message field unset. A string is encoded as it stands,
  // so it must be the plain text and not base64 already, or it would end up encoded twice.
  if (!object.contains(key)) return;
  json& v = object[key];
  v = crypto::base64_encode(v.is_string() ? v.get<std::string>() : v.dump());
}

// "mcp_tools": [{McpToolInfo fields, "server_id" (default: provider without
// "mcp-"), "result": CallMcpToolResult}], schemas and output as JSON or text.
Status load_mcp_tools(const json& root, FakeState& st) {
  const json list = root.value("mcp_tools", json::array());
  if (!list.is_array()) return fail("mcp_tools: not an array of tools");
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string where = "mcp_tools[" + std::to_string(i) + "]";
    json t = list[i];
    if (!t.is_object()) return fail(where + ": not an object");
    FakeMcpTool tool;
    // "server_id" and "result" are taken out of the element because the rest of it is parsed as
    // the tool's info, which would refuse them as unknown fields.
    if (t.contains("server_id")) {
      if (!t["server_id"].is_string()) return fail(where + ".server_id: not a string");
      tool.server_id = t["server_id"].get<std::string>();
      t.erase("server_id");
    }
    // A tool without a scripted result gets an empty object, which parses to a default result
    // message.
    json result = t.contains("result") ? t["result"] : json::object();
    t.erase("result");
    if (!result.is_object()) return fail(where + ".result: not an object");
    bytes_field(t, "input_schema");
    bytes_field(t, "output_schema");
    bytes_field(result, "output");
    bytes_field(result, "inferred_schema");
    auto parsed = google::protobuf::util::JsonStringToMessage(t.dump(), &tool.info);
    if (!parsed.ok()) return fail(where + ": " + std::string(parsed.message()));
    parsed = google::protobuf::util::JsonStringToMessage(result.dump(), &tool.result);
    if (!parsed.ok()) return fail(where + ".result: " + std::string(parsed.message()));
    // Without a server id, the provider supplies it: "mcp-github" gives "github", since substr(4)
    // drops the four characters of "mcp-". A provider without that prefix leaves the id empty.
    if (!t.contains("server_id") && tool.server_id.empty() && tool.info.provider().starts_with("mcp-")) {
      tool.server_id = tool.info.provider().substr(4);
    }
    st.mcp_tools.push_back(std::move(tool));
  }
  return {};
}

// Each element of `key`: {name: [message, ...]} in protobuf's JSON mapping,
// into `out[name]`; `fix` adjusts an element first.
template <class Message, class Fix>
Status load_lists(const json& root, const std::string& key, std::map<std::string, std::vector<Message>>& out,
                  Fix fix) {
  // An absent section is an empty object, so nothing is added and the load goes on.
  const json members = root.value(key, json::object());
  if (!members.is_object()) return fail(key + ": not an object of lists");
  for (const auto& [name, list] : members.items()) {
    if (!list.is_array()) return fail(key + "." + name + ": not an array");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string where = key + "." + name + "[" + std::to_string(i) + "]";
      json element = list[i];
      // Has to come before `fix`, which looks up and assigns members and so needs an object.
      if (!element.is_object()) return fail(where + ": not an object");
      fix(element);
      Message m;
      auto parsed = google::protobuf::util::JsonStringToMessage(element.dump(), &m);
      if (!parsed.ok()) return fail(where + ": " + std::string(parsed.message()));
      // Appends, so loading a second seed into the same fake extends a list. A name whose list is
      // empty gets no entry in `out`.
      out[name].push_back(std::move(m));
    }
  }
  return {};
}

// "flow_catalog" (JSON, or its text), "triggers" by provider (schemas as
// JSON or text) and "schedules" by project id.
Status load_flow_seed(const json& root, FakeState& st) {
  // The check is needed because operator[] on a const object requires the key to exist. A string
  // is stored as it stands, without being parsed, so a test can supply catalog text that is not
  // JSON.
  if (root.contains("flow_catalog")) {
    const json& c = root["flow_catalog"];
    st.flow_catalog = c.is_string() ? c.get<std::string>() : c.dump();
  }
  // Encodes both schemas of a trigger as base64 of their text, whether written as JSON or as a
  // string. It runs as the `fix` of load_lists, before the element is parsed.
  auto schemas = [](json& t) {
    for (const char* key : {"input_schema", "output_schema"}) {
      if (!t.contains(key)) continue;
      const std::string text = t[key].is_string() ? t[key].get<std::string>() : t[key].dump();
      t[key] = crypto::base64_encode(text);
    }
  };
  if (Status s = load_lists(root, "triggers", st.triggers, schemas); !s) return s;
  return load_lists(root, "schedules", st.schedules, [](json&) {});
}

// "models": the model information GetModelInfo finds.
void load_models(const json& root, FakeState& st) {
  for (const json& m : root.value("models", json::array())) {
    proto::GetModelInfoResponse info;
    // A listed model always counts as found. The context window defaults to 0, and vision support
    // is set only when the seed gives it, so a left-out value stays unset.
    info.set_found(true);
    info.set_context_window(m.value("context_window", int64_t{0}));
    info.set_reasoning_effort(str(m, "reasoning_effort"));
    if (m.contains("supports_vision")) info.set_supports_vision(m["supports_vision"].get<bool>());
    st.models[str(m, "model")] = std::move(info);
  }
}

// "tool_calls" by id: what GetToolCallResult answers.
void load_tool_calls(const json& root, FakeState& st) {
  const json tool_calls = root.value("tool_calls", json::object());
  for (const auto& [id, call] : tool_calls.items()) {
    proto::GetToolCallResultResponse r;
    r.set_status(str(call, "status"));
    r.set_result_summary(str(call, "result_summary"));
    r.set_error_message(str(call, "error_message"));
    // Found unless the seed says "found": false, which scripts the answer for an unknown call
    // while keeping an entry under its id.
    r.set_found(call.value("found", true));
    st.tool_calls[id] = std::move(r);
  }
}

// "file_conflicts" by session: a session's last file conflicts.
void load_file_conflicts(const json& root, FakeState& st) {
  const json file_conflicts = root.value("file_conflicts", json::object());
  for (const auto& [session, last] : file_conflicts.items()) {
    proto::SessionLastFileConflictsResponse r;
    r.set_session_id(session);
    r.set_message_id(str(last, "message_id"));
    for (const json& c : last.value("conflicts", json::array())) {
      proto::SessionFileConflict* out = r.add_conflicts();
      out->set_path(str(c, "path"));
      out->set_conflict_path(str(c, "conflict_path"));
      out->set_reason(str(c, "reason"));
      out->set_resolution_action(str(c, "resolution_action"));
      out->set_resolution_new_path(str(c, "resolution_new_path"));
      out->set_resolution_resolved_at(str(c, "resolution_resolved_at"));
    }
    // A session named again by a later seed has its whole answer replaced, not merged.
    st.file_conflicts[session] = std::move(r);
  }
}

// "git_credentials" by project, "web_pages" by URL and "project_files" by
// project (each file's size and hash made from its content).
void load_git_web_and_files(const json& root, FakeState& st) {
  const json git_credentials = root.value("git_credentials", json::object());
  for (const auto& [project, c] : git_credentials.items()) {
    proto::GetGitCloneCredentialsResponse r;
    // Credentials succeed by default; a refusal needs "ok": false, usually with an "error" text.
    r.set_ok(c.value("ok", true));
    r.set_clone_url(str(c, "clone_url"));
    r.set_authenticated_clone_url(str(c, "authenticated_clone_url"));
    r.set_default_branch(str(c, "default_branch"));
    r.set_error(str(c, "error"));
    st.git_credentials[project] = std::move(r);
  }
  const json web_pages = root.value("web_pages", json::object());
  for (const auto& [url, page] : web_pages.items()) {
    proto::WebFetchResponse r;
    // The map key is the address the page is stored under, while the optional "url" is the one its
    // response carries, so the two can differ as they do after a redirect.
    r.set_url(page.contains("url") ? str(page, "url") : url);
    r.set_title(str(page, "title"));
    r.set_markdown(str(page, "markdown"));
    st.web_pages[url] = std::move(r);
  }
  const json project_files = root.value("project_files", json::object());
  for (const auto& [project, files] : project_files.items()) {
    for (const json& f : files) {
      proto::ProjectFileMetadata meta;
      meta.set_path(str(f, "path"));
      meta.set_content(str(f, "content"));
      // Counts bytes and not characters: an "é" in UTF-8 adds 2. Size and hash are computed here,
      // so they agree with the content whatever the seed says.
      meta.set_size_bytes(static_cast<int64_t>(meta.content().size()));
      meta.set_sha256(crypto::sha256_hex(meta.content()));
      st.project_files[project][meta.path()] = std::move(meta);
    }
  }
}

// "skill_catalog": the entries ListSkills lists, each with its zip given as
// base64 or made from its files.
Status load_skill_catalog(const json& root, FakeWorkspaceManager& fake) {
  for (const json& skill : root.value("skill_catalog", json::array())) {
    proto::SkillCatalogEntry entry;
    entry.set_path(str(skill, "path"));
    // The path splits at its first slash: for "dev/lint" the slash is at 3, giving category "dev"
    // and name "lint", and "a/b/c" gives "a" and "b/c". Without a slash the whole path is the
    // category and the name stays unset.
    const size_t slash = entry.path().find('/');
    entry.set_category(entry.path().substr(0, slash));
    if (slash != std::string::npos) entry.set_name(entry.path().substr(slash + 1));
    entry.set_description(str(skill, "description"));
    entry.set_version(str(skill, "version"));
    std::optional<std::string> zip;
    // "zip_base64" wins when both keys are given. With neither, the skill is listed but has no
    // archive stored.
    if (skill.contains("zip_base64")) {
      zip = crypto::base64_decode(str(skill, "zip_base64"));
      if (!zip) return fail("skill_catalog: " + entry.path() + ": zip_base64 is not base64");
    } else if (skill.contains("files")) {
      Result<std::string> made = zip_files(skill["files"]);
      if (!made) return fail(std::move(made.error()));
      zip = std::move(*made);
    }
    fake.with_state([&](FakeState& st) {
      // The archive goes in first because its key is read from `entry`, which the next line moves
      // away.
      if (zip) st.skill_zips[entry.path()] = std::move(*zip);
      st.skill_catalog.push_back(std::move(entry));
    });
  }
  return {};
}

// "faults": per method, the next calls delayed, answered with raw bytes, or
// failed with a status code ("call": k fails only the k-th coming call).
Status load_faults(const json& root, FakeWorkspaceManager& fake) {
  for (const json& f : root.value("faults", json::array())) {
    std::string method = str(f, "method");
    int count = f.value("count", 1);
    // One fault has one effect, tried in this order: a delay, then raw bytes, then a status code.
    // A "delay_ms" entry therefore ignores a "code" beside it.
    if (f.contains("delay_ms")) {
      fake.delay_next(method, count, std::chrono::milliseconds(f["delay_ms"].get<int>()));
    } else if (f.contains("raw_hex")) {
      std::string hex = str(f, "raw_hex"), bytes;
      // Two hex digits make one byte: "0a1f" gives 0x0a and 0x1f. The bound i + 1 keeps substr on
      // whole pairs, so a lone last digit adds nothing. Text that is not hex makes stoi throw,
      // which load_seed catches.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      fake.reply_raw_next(method, count, bytes);
    } else {
      Result<grpc::StatusCode> code = code_named(str(f, "code"));
      if (!code) return fail(std::move(code.error()));
      std::string message = f.contains("message") ? str(f, "message") : "scripted failure";
      // "call" picks a single coming call, so "count" has no effect beside it; without "call", the
      // next `count` calls fail, one by default.
      if (f.contains("call")) {
        fake.fail_call(method, f["call"].get<int>(), *code, message);
      } else {
        fake.fail_next(method, count, *code, message);
      }
    }
  }
  return {};
}

// Applies the sections in order and stops at the first failed Status. Absent sections are skipped,
// so an empty object is a valid seed that changes nothing.
Status load(const json& root, FakeWorkspaceManager& fake) {
  if (!root.is_object()) return fail("seed is not a JSON object");
  Status messages = fake.with_state([&](FakeState& st) -> Status {
    // Only connections and actions read the rewritten copy; the loaders after them do their own
    // conversions from the untouched root.
    const json texts = with_texts(root);
    if (Status s = load_messages(texts, "connections", st.connections); !s) return s;
    if (Status s = load_messages(texts, "actions", st.actions); !s) return s;
    if (Status s = load_approvals(root, st); !s) return s;
    if (Status s = load_canvases(root, st); !s) return s;
    if (Status s = load_mcp_tools(root, st); !s) return s;
    if (Status s = load_flow_seed(root, st); !s) return s;
    const json person_tokens = root.value("person_tokens", json::object());
    for (const auto& [id, token] : person_tokens.items()) {
      st.person_tokens[id] = token.get<std::string>();
    }
    return {};
  });
  if (!messages) return messages;
  // These loaders return no Status: they fail only by throwing, for instance when a message's
  // "content" is a number.
  fake.with_state([&](FakeState& st) {
    for (const json& s : root.value("sessions", json::array())) add_session(s, st);
    load_models(root, st);
    load_tool_calls(root, st);
    load_file_conflicts(root, st);
    load_git_web_and_files(root, st);
  });
  if (Status s = load_skill_catalog(root, fake); !s) return s;
  if (root.contains("responses")) {
    Status replies = load_responses(root["responses"], fake);
    if (!replies) return replies;
  }
  return load_faults(root, fake);
}

}  // namespace

// Parsing finishes before load starts, so text that is not JSON leaves the fake unchanged. The
// second handler is needed for exceptions from outside the JSON library, such as stoi's on bad
// hex.
Status load_seed(std::string_view json_text, FakeWorkspaceManager& fake) {
  try {
    return load(json::parse(json_text), fake);
  } catch (const json::exception& e) {
    return fail(std::string("invalid seed: ") + e.what());
  } catch (const std::exception& e) {
    return fail(std::string("invalid seed: ") + e.what());
  }
}

}  // namespace tolvo::test_support
