// Key order of JSON objects written for peers that read it: an ordered_json
// object keeps insertion order, setting an existing key (operator[]) keeps
// its place and a new key goes to the end. Removal here moves the object's
// last key into the removed key's place instead of shifting the keys behind
// it, so the order after a removal is the one those peers expect.
//
// Pure functions on the caller's value; thread-safe as the value is.
#ifndef TOLVO_LIB_JSON_ORDERED_H_
#define TOLVO_LIB_JSON_ORDERED_H_

#include <string_view>

#include "lib/json/strict.h"

namespace tolvo::json {

// Removes `key` from `object` (when it is an object holding the key), moving
// the last key into its place. True when a key was removed.
bool swap_remove(OrderedJson& object, std::string_view key);

}  // namespace tolvo::json

#endif  // TOLVO_LIB_JSON_ORDERED_H_
