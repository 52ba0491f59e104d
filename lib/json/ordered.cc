/*
 * Removes a key by searching the vector of pairs behind an ordered object and refilling the gap
 * from its end: a, b, c without a becomes c, b.
 */
#include "lib/json/ordered.h"

#include <new>
#include <string>
#include <utility>

namespace tolvo::json {

bool swap_remove(OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& map = *object.get_ptr<OrderedJson::object_t*>();
  auto it = map.begin();
  while (it != map.end() && it->first != key) ++it;
  if (it == map.end()) return false;
  auto last = std::prev(map.end());
  if (it != last) {
    // Keys are const inside the map: rebuild the slot in place.
    std::string moved_key = last->first;
    OrderedJson moved_value = std::move(last->second);
    using Entry = OrderedJson::object_t::value_type;
    it->~Entry();
    // Both parts were moved out beforehand, so only non-throwing moves run while the slot holds no
    // live entry.
    new (&*it) Entry(std::move(moved_key), std::move(moved_value));
  }
  map.pop_back();
  return true;
}

}  // namespace tolvo::json
