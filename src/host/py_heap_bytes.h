// What Python objects take on the heap, counted high, for memory bounds over objects built from
// a peer's data.
#pragma once

#include <cstdint>

#include "host/python.h"

namespace rz::py {

// What the empty dict and each member of a dict take: the object with the collector's links,
// and per member a slot of a table that is a power of two and at most two-thirds full (an index
// of up to 8 bytes and a 24-byte entry, three times over).
inline constexpr int64_t kDictBytes = 96;
inline constexpr int64_t kDictMemberBytes = 96;

// What `value` takes with what it holds: the str, bytes, int and float leaves by their size, the
// lists, tuples and dicts with their items (to a small depth; below it a container counts as
// its own block only). Each block is rounded up to 16 bytes and given 16 for the allocator.
int64_t HeapBytesOf(PyObject* value, int depth = 0);

}  // namespace rz::py
