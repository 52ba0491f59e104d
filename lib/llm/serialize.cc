/*
 * Writes messages and requests as chat-completions JSON straight into a sink, with no JSON tree
 * for the body in between. The writers are templates over the sink, so the same code either
 * appends to a string or adds up bytes, and a counted length equals the written one. A request
 * passes through write_message for each message, and message texts end in write_escaped, which
 * handles escapes and ill-formed UTF-8. Tool schemas and dumped values skip that step, since they
 * are JSON text already.
 */
#include "lib/llm/serialize.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/base/json_plain.h"
#include "lib/base/utf8.h"
#include "lib/json/strict.h"

namespace tolvo::llm {

namespace {

struct StringSink {
  std::string* out;
  void write(std::string_view s) { out->append(s); }
  void put(char c) { out->push_back(c); }
};

// Must match StringSink call for call, one byte per put and the view's size per write, or the
// length functions drift from the real output.
struct CountSink {
  size_t n = 0;
  void write(std::string_view s) { n += s.size(); }
  void put(char) { ++n; }
};

// Writes `s` escaped, without the quotes.
template <class Sink>
void write_escaped(Sink& sink, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;  // start of the pending run of bytes that need no escape
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII, the common case, 8 bytes at a time.
    for (uint64_t w; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      // A word that holds a byte needing care leaves i where it is. The code below then passes one
      // byte and the word scan is tried again: with a quote at offset 3, the words at 0, 1, 2 and
      // 3 fail before the quote is handled.
      if (!json_plain8(w)) break;
    }
    // The word scan can stop exactly at the end: 16 plain bytes leave i at 16, where s[i] would be
    // out of range.
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t pos = i;
      char32_t cp = utf8::decode(s, &pos);
      // A U+FFFD that the text really contains is three bytes long and stays in the run; any other
      // decoded U+FFFD stands for ill-formed input and is substituted.
      bool replaced = cp == 0xFFFD && !(pos - i == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0);
      if (replaced) {
        sink.write(s.substr(run, i - run));
        sink.write("\xEF\xBF\xBD");
        run = pos;
      }
      i = pos;
      continue;
    }
    sink.write(s.substr(run, i - run));
    switch (c) {
      case '"': sink.write("\\\""); break;
      case '\\': sink.write("\\\\"); break;
      case '\b': sink.write("\\b"); break;
      case '\f': sink.write("\\f"); break;
      case '\n': sink.write("\\n"); break;
      case '\r': sink.write("\\r"); break;
      case '\t': sink.write("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        sink.write(std::string_view(esc, 6));
      }
    }
    ++i;
    run = i;
  }
  sink.write(s.substr(run));
}

template <class Sink>
void write_string(Sink& sink, std::string_view s) {
  sink.put('"');
  write_escaped(sink, s);
  sink.put('"');
}

// The parts of type P (member `text`) written as one string.
template <class P, class Sink, class Parts>
void write_joined(Sink& sink, const Parts& parts) {
  // Each part is escaped by itself, so a UTF-8 character split between two parts isn't rejoined.
  // With no part of type P this writes an empty string.
  sink.put('"');
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<P>(&p)) write_escaped(sink, t->text);
  }
  sink.put('"');
}

template <class Sink>
void write_image_url(Sink& sink, const ImagePart& image) {
  sink.write(R"({"type":"image_url","image_url":{"url":")");
  // Media type image/png with data iVBORw0KGgo= gives data:image/png;base64,iVBORw0KGgo=; without
  // a media type the data is itself the URL.
  if (!image.media_type.empty()) {
    sink.write("data:");
    write_escaped(sink, image.media_type);
    sink.write(";base64,");
  }
  write_escaped(sink, image.data);
  sink.write("\"}}");
}

template <class Sink, class Parts>
void write_content_array(Sink& sink, const Parts& parts) {
  sink.put('[');
  bool first = true;
  for (const auto& p : parts) {
    const auto* t = std::get_if<TextPart>(&p);
    const auto* img = std::get_if<ImagePart>(&p);
    // Skipped before the comma, so tool results in a user message leave no gap in the array.
    if (t == nullptr && img == nullptr) continue;
    if (!first) sink.put(',');
    first = false;
    if (t != nullptr) {
      sink.write(R"({"type":"text","text":)");
      write_string(sink, t->text);
      sink.put('}');
    } else {
      write_image_url(sink, *img);
    }
  }
  sink.put(']');
}

// Text-only content is a string; content with an image is an array of parts.
template <class Sink, class Parts>
void write_content(Sink& sink, const Parts& parts) {
  bool image = false;
  // Looks at the top-level parts only: an image inside a tool result doesn't turn the user's own
  // content into an array.
  for (const auto& p : parts) image = image || std::holds_alternative<ImagePart>(p);
  if (image) {
    write_content_array(sink, parts);
  } else {
    write_joined<TextPart>(sink, parts);
  }
}

// Writes one or more objects joined by commas, without brackets around them. No role writes zero
// objects, which lets callers put a comma between messages without checking.
template <class Sink>
void write_message(Sink& sink, const Message& m) {
  switch (m.role) {
    case Role::kSystem:
      sink.write(R"({"role":"system","content":)");
      write_joined<TextPart>(sink, m.parts);
      sink.put('}');
      return;
    case Role::kUser: {
      // Tool results go first: they must follow the assistant message that called them.
      bool first = true;
      bool other = false;
      for (const Part& p : m.parts) {
        const auto* r = std::get_if<ToolResultPart>(&p);
        if (r == nullptr) {
          other = other || std::holds_alternative<TextPart>(p) || std::holds_alternative<ImagePart>(p);
          continue;
        }
        if (!first) sink.put(',');
        first = false;
        sink.write(R"({"role":"tool","tool_call_id":)");
        write_string(sink, r->call_id);
        sink.write(R"(,"content":)");
        write_content(sink, r->content);
        sink.put('}');
      }
      // If first is still true, no tool result was written, so a message without parts becomes a
      // user object with empty content. Results alone write no user object; two results and a text
      // write three objects.
      if (other || first) {
        if (!first) sink.put(',');
        sink.write(R"({"role":"user","content":)");
        write_content(sink, m.parts);
        sink.put('}');
      }
      return;
    }
    case Role::kAssistant: {
      sink.write(R"({"role":"assistant","content":)");
      bool any_text = false;
      bool any_reasoning = false;
      for (const Part& p : m.parts) {
        any_text = any_text || std::holds_alternative<TextPart>(p);
        any_reasoning = any_reasoning || std::holds_alternative<ReasoningPart>(p);
      }
      // An empty text part still counts as text and gives an empty string, while a message with
      // none, such as one with only tool calls, gives null.
      if (any_text) {
        write_joined<TextPart>(sink, m.parts);
      } else {
        sink.write("null");
      }
      if (any_reasoning) {
        sink.write(R"(,"reasoning_content":)");
        write_joined<ReasoningPart>(sink, m.parts);
      }
      bool first = true;
      for (const Part& p : m.parts) {
        const auto* c = std::get_if<ToolCall>(&p);
        if (c == nullptr) continue;
        sink.write(first ? R"(,"tool_calls":[)" : ",");
        first = false;
        sink.write(R"({"id":)");
        write_string(sink, c->id);
        sink.write(R"(,"type":"function","function":{"name":)");
        write_string(sink, c->name);
        sink.write(R"(,"arguments":)");
        // The arguments are JSON text carried as a string, so their quotes are escaped, and
        // malformed arguments still leave the body well-formed.
        write_string(sink, c->arguments);
        sink.write("}}");
      }
      if (!first) sink.put(']');
      sink.put('}');
      return;
    }
  }
}

}  // namespace

std::string serialize_message(const Message& message) {
  std::string out;
  StringSink sink{&out};
  write_message(sink, message);
  return out;
}

size_t message_json_len(const Message& message) {
  CountSink sink;
  write_message(sink, message);
  return sink.n;
}

size_t messages_json_len(std::span<const Message> messages) {
  CountSink sink;
  sink.put('[');
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) sink.put(',');
    write_message(sink, messages[i]);
  }
  sink.put(']');
  return sink.n;
}

namespace {

// About the size of a request's body: its texts and tool definitions, unescaped,
// and room for the JSON around them. The body is reserved once at this size.
size_t estimated_body_size(const Request& request) {
  size_t n = 4096;
  for (const Message& m : request.messages) {
    for (const Part& part : m.parts) {
      n += 32;
      if (const auto* text = std::get_if<TextPart>(&part)) {
        n += text->text.size();
      } else if (const auto* image = std::get_if<ImagePart>(&part)) {
        n += image->data.size();
      } else if (const auto* call = std::get_if<ToolCall>(&part)) {
        n += call->arguments.size();
      } else if (const auto* result = std::get_if<ToolResultPart>(&part)) {
        for (const ContentPart& c : result->content) {
          n += 32;
          if (const auto* t = std::get_if<TextPart>(&c)) n += t->text.size();
          if (const auto* i = std::get_if<ImagePart>(&c)) n += i->data.size();
        }
      }
    }
  }
  for (const ToolDefinition& t : request.tools) {
    n += 64 + t.name.size() + t.description.size() + t.parameters.text().size();
  }
  // Adds a sixteenth for escapes: one 16000-byte text gives 4096 + 32 + 16000 = 20128, then 21386.
  // Too low an estimate costs a reallocation, not correctness.
  return n + n / 16;
}

}  // namespace

std::string serialize_request(const Request& request) {
  std::string out;
  out.reserve(estimated_body_size(request));
  StringSink sink{&out};
  sink.write(R"({"model":)");
  write_string(sink, request.model);
  sink.write(R"(,"messages":[)");
  for (size_t i = 0; i < request.messages.size(); ++i) {
    if (i > 0) sink.put(',');
    write_message(sink, request.messages[i]);
  }
  sink.put(']');
  if (!request.tools.empty()) {
    sink.write(R"(,"tools":[)");
    for (size_t i = 0; i < request.tools.size(); ++i) {
      const ToolDefinition& t = request.tools[i];
      if (i > 0) sink.put(',');
      sink.write(R"({"type":"function","function":{"name":)");
      write_string(sink, t.name);
      sink.write(R"(,"description":)");
      write_string(sink, t.description);
      sink.write(R"(,"parameters":)");
      // The schema's text goes out verbatim, keeping its key order; a null schema becomes an
      // object schema without properties.
      sink.write(t.parameters.is_null() ? std::string_view(R"({"type":"object","properties":{}})")
                                        : std::string_view(t.parameters.text()));
      sink.write("}}");
    }
    sink.put(']');
  }
  if (request.tool_choice) {
    sink.write(R"(,"tool_choice":)");
    switch (request.tool_choice->kind) {
      case ToolChoice::Kind::kAuto: sink.write("\"auto\""); break;
      case ToolChoice::Kind::kNone: sink.write("\"none\""); break;
      case ToolChoice::Kind::kRequired: sink.write("\"required\""); break;
      case ToolChoice::Kind::kNamed:
        sink.write(R"({"type":"function","function":{"name":)");
        write_string(sink, request.tool_choice->name);
        sink.write("}}");
        break;
    }
  }
  if (request.max_tokens) {
    sink.write(R"(,"max_tokens":)");
    sink.write(std::to_string(*request.max_tokens));
  }
  if (request.temperature) {
    sink.write(R"(,"temperature":)");
    sink.write(json::dump(nlohmann::json(*request.temperature)));
  }
  if (request.stream) sink.write(R"(,"stream":true,"stream_options":{"include_usage":true})");
  // A default extra is null and adds nothing, as does an array or a scalar.
  if (request.extra.is_object()) {
    static constexpr std::string_view kOwn[] = {"model", "messages", "tools", "tool_choice",
                                                "max_tokens", "temperature", "stream", "stream_options"};
    for (const auto& [key, value] : request.extra.items()) {
      bool own = false;
      // A name listed here is dropped even when the request leaves that field unset: max_tokens in
      // extra never reaches the body. A new top-level field needs its name in the list, or extra
      // could write the key twice.
      for (std::string_view k : kOwn) own = own || key == k;
      if (own) continue;
      sink.put(',');
      write_string(sink, key);
      sink.put(':');
      sink.write(json::dump(value));
    }
  }
  sink.put('}');
  return out;
}

}  // namespace tolvo::llm
