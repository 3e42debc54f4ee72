// Members appended to an ordered object in time linear in their number. The ordered object finds a
// key by scanning the keys before it, so n inserts through it cost n²: a decoder of outside documents
// fills its objects through this instead. A repeated key keeps its first place and takes the last
// value, as the library's own readers do.
#pragma once
#include <string>

#include "common/value.hpp"

namespace norvane::detail {

class ObjectFill {
  public:
    ObjectFill() = default;
    explicit ObjectFill(Value& object)
        : _entries(&static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>())) {}

    // The member for `key`, a new null member at the end. While the object is small it is the member
    // already there, if any; past that, repeated keys are merged by finish().
    Value& member(std::string&& key);
    // The same with its value at hand.
    void add(std::string&& key, Value&& value);
    // Merges the repeated keys of a large object: one pass over hashes of its keys, grouped by a radix
    // sort, so that members need not be looked up in a table one by one (a cache miss each).
    void finish();

  private:
    static constexpr std::size_t kScanned = 16;  // up to this a scan is cheaper than any hash

    Value::object_t::Container* _entries = nullptr;
    bool _unmerged = false;
};

}  // namespace norvane::detail
