// The heap of Python objects, from their kinds' layouts.
#include "host/py_heap_bytes.h"

namespace rz::py {
namespace {

constexpr int kMaxDepth = 8;
constexpr int64_t kGcLinks = 16;

constexpr int64_t Block(int64_t bytes) { return (bytes + 15) / 16 * 16 + 16; }

int64_t StrBytes(PyObject* text) {
  const int64_t length = PyUnicode_GET_LENGTH(text);
  if (PyUnicode_IS_COMPACT_ASCII(text)) return Block(static_cast<int64_t>(sizeof(PyASCIIObject)) + length + 1);
  // A non-ASCII str may also keep its UTF-8 form once asked for it.
  return Block(static_cast<int64_t>(sizeof(PyCompactUnicodeObject)) + (length + 1) * PyUnicode_KIND(text)) +
         Block(length * 4 + 1);
}

}  // namespace

int64_t HeapBytesOf(PyObject* value, int depth) {
  if (PyUnicode_Check(value)) return StrBytes(value);
  if (PyBytes_Check(value)) return Block(static_cast<int64_t>(sizeof(PyBytesObject)) + PyBytes_GET_SIZE(value));
  const bool deeper = depth < kMaxDepth;
  if (PyList_Check(value) || PyTuple_Check(value)) {
    const bool list = PyList_Check(value);
    const Py_ssize_t count = list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
    int64_t bytes = list ? Block(kGcLinks + static_cast<int64_t>(sizeof(PyListObject))) +
                               Block(static_cast<int64_t>(reinterpret_cast<PyListObject*>(value)->allocated) * 8)
                         : Block(kGcLinks + static_cast<int64_t>(sizeof(PyTupleObject)) + count * 8);
    if (deeper)
      for (Py_ssize_t i = 0; i < count; ++i)
        bytes += HeapBytesOf(list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i), depth + 1);
    return bytes;
  }
  if (PyDict_Check(value)) {
    int64_t bytes = kDictBytes + kDictMemberBytes * PyDict_GET_SIZE(value);
    PyObject *key, *member;
    Py_ssize_t at = 0;
    if (deeper)
      while (PyDict_Next(value, &at, &key, &member))
        bytes += HeapBytesOf(key, depth + 1) + HeapBytesOf(member, depth + 1);
    return bytes;
  }
  // An int, a float, a bool, None and the rest: the object's own block (the shared ones too).
  const PyTypeObject* type = Py_TYPE(value);
  // Only a variable-size object has a size field to read.
  const Py_ssize_t items = type->tp_itemsize ? Py_SIZE(value) : 0;
  return Block(kGcLinks + type->tp_basicsize + (items < 0 ? -items : items) * type->tp_itemsize);
}

}  // namespace rz::py
