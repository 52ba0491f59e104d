// Compact JSON text, the bytes nlohmann's dump(-1, ' ', false, replace)
// gives, written without its per-byte escaping state machine: strings that
// are valid UTF-8 are copied in runs between the bytes that need escaping.
// Strings holding invalid UTF-8, floats and binary values go through
// nlohmann's own writer, so the output is the same in every case.
//
// Called by json::dump (strict.h); pure; thread-safe.
#ifndef TOLVO_LIB_JSON_COMPACT_H_
#define TOLVO_LIB_JSON_COMPACT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/spare_texts.h"

namespace tolvo::json {

// What a writer's caller knows of a string, so that the writer skips the
// checks already made: valid UTF-8; plain: valid, and holding no byte that
// needs an escape (a control, a quote, a backslash), so that its JSON body is
// the text itself. The output is the same whichever a true claim is. Each
// claim holds those before it, so the least of two (std::min) holds for the
// two texts joined.
enum class TextCheck : uint8_t { kNone, kValidUtf8, kJsonPlain };

std::string compact_text(const nlohmann::json& value);
std::string compact_text(const nlohmann::ordered_json& value);

// compact_text of `value` with the string `text` written in place of the
// value at `slot`, a placeholder inside `value`: a long text that its owner
// lends is written without a copy of it in the tree. `check`: what is known
// of `text`. The bytes come in pieces, to be sent as their concatenation: the
// JSON before the text's body, the body, and the JSON after it. With `rooms`,
// a body known to be valid UTF-8 is written into rooms taken from there, each
// filled to about 8/9 of its capacity (the rest is kept for escapes) and cut
// between characters, the rest of the body into a string of its own once
// they run out; without, the body is one piece.
std::vector<std::string> compact_pieces_with(const nlohmann::ordered_json& value, const nlohmann::ordered_json* slot,
                                             std::string_view text, TextCheck check = TextCheck::kNone,
                                             SpareTexts* rooms = nullptr);

// Appends `text` as compact_text writes a string, without its quotes: a
// JSON text built piece by piece writes its strings with the same bytes.
void append_string_body(std::string_view text, std::string& out, TextCheck check = TextCheck::kNone);

}  // namespace tolvo::json

#endif  // TOLVO_LIB_JSON_COMPACT_H_
