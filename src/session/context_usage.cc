/*
 * Converts token counts to and from a small JSON object, strictly on reading. parse_context_usage
 * streams the text through Reader, whose callbacks note the counts and stop at the first error;
 * result then gives either the counts or that error. stored_context_usage wraps this for callers
 * that treat unusable text as no usage at all.
 */
#include "src/session/context_usage.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/bpe/o200k.h"

namespace tolvo::session {
namespace {

constexpr char kInputTokens[] = "input_tokens";
constexpr char kOutputTokens[] = "output_tokens";
constexpr char kNotAnObject[] = "context usage is not a JSON object";
constexpr char kInvalidJson[] = "invalid context usage JSON: {}";
constexpr char kMissingField[] = "missing field `{}`";
constexpr char kDuplicateField[] = "duplicate field `{}`";
constexpr char kNotUnsigned[] = "field `{}` is not a non-negative 64-bit integer";

// A SAX reader: nlohmann's DOM keeps the last of repeated keys, so the keys are
// seen here as they stream past.
class Reader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t v) override {
    // A negative number takes the path of any other wrong value: an error under a known key,
    // ignored elsewhere. "-0" arrives here as 0 and is accepted.
    return v >= 0 ? number(static_cast<uint64_t>(v)) : value();
  }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  // Integers above the unsigned 64-bit range arrive as floats too, so 18446744073709551616 is
  // refused under a known key, as is 1.0.
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail_with(kNotAnObject);
    return open();
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Only keys of the outermost object count. In {"a":{"input_tokens":1}} the key is seen at
    // depth 2 and passed over, so the field is still missing.
    if (depth_ != 1) return true;
    if (k == kInputTokens) return select(&input_, kInputTokens);
    if (k == kOutputTokens) return select(&output_, kOutputTokens);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Keeps an error that is already recorded.
    if (error_.empty()) error_ = fmt::format(kInvalidJson, e.what());
    return false;
  }

  Result<ContextUsage> result() const {
    // The recorded error goes first, because a parse that stopped early would also leave fields
    // missing. For {} the message names input_tokens.
    if (!error_.empty()) return fail(error_);
    if (!input_) return fail(fmt::format(kMissingField, kInputTokens));
    if (!output_) return fail(fmt::format(kMissingField, kOutputTokens));
    return ContextUsage{*input_, *output_};
  }

 private:
  bool select(std::optional<uint64_t>* field, const char* name) {
    // The first value is already stored when the key comes again, so even a repeat with the same
    // number is refused.
    if (field->has_value()) return fail_with(fmt::format(kDuplicateField, name));
    current_ = field;
    current_name_ = name;
    return true;
  }
  // An object or array: the document itself, or a value nested in it.
  bool open() {
    if (current_ != nullptr) return fail_with(fmt::format(kNotUnsigned, current_name_));
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // A scalar: at depth 0 the document is no object; under a known key, no count.
  bool value() {
    if (depth_ == 0) return fail_with(kNotAnObject);
    if (current_ != nullptr) return fail_with(fmt::format(kNotUnsigned, current_name_));
    return true;
  }
  bool number(uint64_t v) {
    if (depth_ == 0) return fail_with(kNotAnObject);
    if (current_ != nullptr) {
      *current_ = v;
      // Cleared so that the next value, perhaps under an unknown key, does not overwrite the
      // count.
      current_ = nullptr;
    }
    return true;
  }
  bool fail_with(std::string message) {
    error_ = std::move(message);
    return false;
  }

  int depth_ = 0;
  std::optional<uint64_t> input_, output_;
  std::optional<uint64_t>* current_ = nullptr;  // the known key whose value comes next
  const char* current_name_ = "";
  std::string error_;
};

}  // namespace

void ContextUsage::add(uint64_t input, uint64_t output) {
  input_tokens = bpe::saturating_add(input_tokens, input);
  output_tokens = bpe::saturating_add(output_tokens, output);
}

std::string to_json(const ContextUsage& usage) {
  // Doubled braces print as single ones: counts of 3 and 4 give
  // {"input_tokens":3,"output_tokens":4}.
  return fmt::format(R"({{"{}":{},"{}":{}}})", kInputTokens, usage.input_tokens, kOutputTokens,
                     usage.output_tokens);
}

Result<ContextUsage> parse_context_usage(std::string_view json) {
  Reader reader;
  try {
    // The returned bool is not needed, since a failed parse leaves its message in the reader.
    // Strict mode also refuses text after the closing brace.
    nlohmann::json::sax_parse(json.begin(), json.end(), &reader,
                              nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format(kInvalidJson, e.what()));
  }
  return reader.result();
}

// Empty and invalid text give the same nullopt; a caller that needs the reason has to use
// parse_context_usage.
std::optional<ContextUsage> stored_context_usage(std::string_view json) {
  if (json.empty()) return std::nullopt;
  Result<ContextUsage> usage = parse_context_usage(json);
  if (!usage) return std::nullopt;
  return *usage;
}

}  // namespace tolvo::session
