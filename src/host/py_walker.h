// The steps of the Python-to-variant conversion, written once for every target it feeds: a
// variant (PyObjectToVariant) and JSON text written straight from the objects (pelkjsondumps).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/values/variant.h"
#include "host/py_convert.h"
#include "host/python.h"

namespace rz::py {

// The items of a list or tuple, read without new references of the container's own (each item
// whose visit may run Python code is held for it; a plain scalar's runs none).
template <class Visit>
void ForEachItem(PyObject* sequence, Visit&& visit) {
  bool isList = PyList_Check(sequence);
  Py_ssize_t count = isList ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
  for (Py_ssize_t i = 0; i < count; ++i) {
    // A list may shrink while an item's conversion runs Python code (as_dict, __str__).
    if (isList && i >= PyList_GET_SIZE(sequence)) break;
    PyObject* item = isList ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i);
    if (IsPlainScalar(item)) {
      visit(item, static_cast<size_t>(i));
    } else {
      PyRef held = PyRef::Borrow(item);
      visit(held.get(), static_cast<size_t>(i));
    }
    if (PyErr_Occurred()) throw EPythonErrorAlreadySet();
  }
}

// Pairs of a dict in order; key and value held for the visit, which may run Python code.
template <class Visit>
void ForEachPair(PyObject* dict, Visit&& visit) {
  Py_ssize_t position = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    PyRef heldKey = PyRef::Borrow(key), heldValue = PyRef::Borrow(value);
    visit(heldKey.get(), heldValue.get());
  }
}

// The pairs of a dict, in order, each held: converting a value may run Python code that changes
// the dict. Taken in one pass, which also tells whether every key is exactly a str.
class DictPairs {
 public:
  explicit DictPairs(PyObject* dict) {
    size_t count = static_cast<size_t>(PyDict_GET_SIZE(dict));
    if (count > kInline) spilled_.resize(2 * count);
    slots_ = count > kInline ? spilled_.data() : inline_;
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (count_ < count && PyDict_Next(dict, &position, &key, &value)) {
      allKeysStr_ = allKeysStr_ && PyUnicode_CheckExact(key);
      slots_[2 * count_] = NewRef(key);
      slots_[2 * count_ + 1] = NewRef(value);
      ++count_;
    }
  }
  ~DictPairs() {
    if (!ThisThreadHoldsTheInterpreter()) return;  // see PyRef
    for (size_t i = 0; i < 2 * count_; ++i) Py_DECREF(slots_[i]);
  }
  DictPairs(const DictPairs&) = delete;
  DictPairs& operator=(const DictPairs&) = delete;

  size_t Count() const noexcept { return count_; }
  bool AllKeysAreStr() const noexcept { return allKeysStr_; }
  PyObject* Key(size_t index) const noexcept { return slots_[2 * index]; }
  PyObject* Value(size_t index) const noexcept { return slots_[2 * index + 1]; }

 private:
  static constexpr size_t kInline = 16;
  PyObject* inline_[2 * kInline];  // the first Count() pairs are set
  std::vector<PyObject*> spilled_;
  PyObject** slots_;
  size_t count_ = 0;
  bool allKeysStr_ = true;
};

// Walks a Python object by the rules of PyObjectToVariant, in their order: no object and None
// null; ints integers, beyond 64 bits their exact digits (IntToVariant); lists and tuples
// arrays; dicts, and objects with an as_dict method, objects (names the keys' texts, an empty
// name failing); everything else by the engine's conversion, and what the engine has no
// conversion for (a set, a plain object) the object's text. What cannot be converted becomes
// the object's text, and a pending Python error is printed and cleared; a failure of the
// conversion itself (EConversionFailed: too deep, a text with no UTF-8 form, an int of more
// digits than Python writes) is raised instead.
//
// The sink makes the values:
//   Value Null(); Value Boolean(bool); Value Integer(int64_t); Value Double(double);
//   Value Str(PyObject* exactStr); Value Engine(Variant&&); Value Text(std::string) (the fallback);
//   Array BeginArray(size_t count); void NextItem(Array&, size_t index); void AddItem(Array&, Value&&);
//   Value EndArray(Array&&);
//   Object BeginObject(size_t count); Name MemberName(Object&, PyObject* key) (fails on an empty
//   name); void AddMember(Object&, Name&&, Value&&); Value EndObject(Object&&);
//   Mark Mark(); void Rewind(Mark) (undo what a failed conversion had made);
//   kReplacesMembers: whether a later member of the same name can replace an earlier one in its
//   place. A sink that cannot (a text writer) gets dicts whose keys are not all str, whose texts may
//   collide ({1: a, "1": b}), as an engine value built through a variant.
template <class Sink>
class PyValueWalker {
 public:
  using Value = decltype(std::declval<Sink&>().Null());

  explicit PyValueWalker(Sink& sink) : sink_(sink) {}

  // Fails only with EConversionFailed.
  Value Convert(PyObject* object) {
    // The common scalars run no Python code and cannot fail but as a conversion (a str with no
    // UTF-8 form), which takes no fallback: no fallback to prepare.
    if (!object || object == Py_None) return sink_.Null();
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyUnicode_Type) return sink_.Str(object);
    if (type == &PyLong_Type) {
      long long number = 0;
      if (SmallIntValue(object, number)) return sink_.Integer(number);
      int overflow = 0;
      number = PyLong_AsLongLongAndOverflow(object, &overflow);
      if (!overflow) return sink_.Integer(number);
      return BigInt(object);
    }
    if (type == &PyFloat_Type) return sink_.Double(PyFloat_AS_DOUBLE(object));
    if (type == &PyBool_Type) return sink_.Boolean(object == Py_True);
    auto mark = sink_.Mark();
    return OrFallback([&] { return Steps(object); },
                      [&] {
                        sink_.Rewind(mark);
                        return sink_.Text(FallbackText(object));
                      });
  }

  // The object of a dict's pairs; fails (throws) on an empty name.
  Value Dict(PyObject* dict) {
    DictPairs pairs(dict);
    if constexpr (!Sink::kReplacesMembers) {
      if (!pairs.AllKeysAreStr()) return sink_.Engine(DictToVariant(dict));
    }
    auto object = sink_.BeginObject(pairs.Count());
    for (size_t i = 0; i < pairs.Count(); ++i) {
      auto name = sink_.MemberName(object, pairs.Key(i));
      sink_.AddMember(object, std::move(name), Convert(pairs.Value(i)));
    }
    return sink_.EndObject(std::move(object));
  }

 private:
  // An int beyond 64 bits: its exact digits. Rare, and kept out of the scalars' path.
  [[gnu::noinline, gnu::cold]] Value BigInt(PyObject* number) { return sink_.Engine(IntToVariant(number)); }

  Value Steps(PyObject* object) {
    if (!object || object == Py_None) return sink_.Null();
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyUnicode_Type) return sink_.Str(object);
    if (type == &PyFloat_Type) return sink_.Double(PyFloat_AS_DOUBLE(object));
    if (type == &PyBool_Type) return sink_.Boolean(object == Py_True);
    RecursionGuard guard;
    if (PyList_Check(object) || PyTuple_Check(object)) {
      auto array = sink_.BeginArray(static_cast<size_t>(PySequence_Fast_GET_SIZE(object)));
      ForEachItem(object, [&](PyObject* item, size_t index) {
        sink_.NextItem(array, index);
        sink_.AddItem(array, Convert(item));
      });
      return sink_.EndArray(std::move(array));
    }
    if (PyDict_Check(object)) return Dict(object);
    if (!IsPlainScalar(object)) {
      if (PyRef dict = AsDictOf(object)) return Dict(dict.get());
    }
    bool converted = true;
    Variant value = EnginePyToVariant(object, &converted);
    if (!converted) return sink_.Text(FallbackText(object));
    return sink_.Engine(std::move(value));
  }

  Sink& sink_;
};

}  // namespace rz::py
