// The nesting bound of JSON text from outside (a model, a server, the
// workspace manager, a file, a control line): text whose arrays and objects
// nest deeper than kMaxDepth is refused before a value is built from it, so
// that every walk over a parsed value (a copy, a comparison, a dump) recurses
// a bounded number of levels.
//
// Every parse in strict.h checks it; a caller that parses with nlohmann
// directly (its own callback or SAX reader) calls check_depth first.
// Pure functions; thread-safe.
#ifndef TOLVO_LIB_JSON_DEPTH_H_
#define TOLVO_LIB_JSON_DEPTH_H_

#include <cstddef>
#include <string_view>

#include "lib/base/error.h"

namespace tolvo::json {

// The deepest nesting of arrays and objects a parse accepts: `[]` is one
// level, `[[]]` two. Tool schemas and arguments nest a few tens of levels.
inline constexpr size_t kMaxDepth = 256;

// Ok when no array or object in `text` nests deeper than `limit` levels;
// else "JSON nested deeper than the limit of <limit> levels". One linear
// pass that counts brackets outside strings; it does not check the syntax
// (the parse that follows does), and for well-formed text its count is
// the parser's.
Result<void> check_depth(std::string_view text, size_t limit = kMaxDepth);

}  // namespace tolvo::json

#endif  // TOLVO_LIB_JSON_DEPTH_H_
