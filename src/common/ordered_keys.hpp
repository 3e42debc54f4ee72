// Members appended to an ordered object in time linear in their number. The ordered object finds a
// key by scanning the keys before it, so n inserts through it cost n²: a decoder of outside documents
// fills its objects through this instead. A repeated key keeps its first place and takes the last
// value, as the library's own readers do.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace norvane::detail {

class ObjectFill {
  public:
    ObjectFill() = default;
    explicit ObjectFill(Value& object)
        : _entries(&static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>())) {}

    // The member at `key`: the one already there, or a new null member at the end.
    Value& member(std::string&& key);

  private:
    static constexpr std::size_t kScanned = 16;  // below this a scan is cheaper than a hash
    void rehash(std::size_t slots);

    Value::object_t::Container* _entries = nullptr;
    std::vector<std::uint32_t> _slots;  // entry index + 1, 0 for an empty slot
    std::vector<std::size_t> _hashes;   // of each entry's key
};

}  // namespace norvane::detail
