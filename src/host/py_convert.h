// Conversions between Python objects and our values: variants, JSON documents, superobject values
// and tagged argument lists. Python objects passed in are borrowed; every object returned is a new
// reference; every call needs the interpreter lock.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/values/json_doc.h"
#include "common/values/nesting.h"
#include "common/values/super_object.h"
#include "common/values/variant.h"
#include "host/errors.h"
#include "host/py_ref.h"
#include "host/tagged_arg.h"
#include "host/type_builder.h"

namespace rz::py {

// The text of repr(object) as UTF-8; empty for no object or when repr fails (the error cleared).
std::string PyObjectRepr(PyObject* object);
// The UTF-8 text of a str; throws EConversionFailed when it cannot be encoded.
std::string Utf8Of(PyObject* str);
// The text of str(object) as UTF-8 (a str as it is); empty when that fails (the error cleared).
std::string ObjectText(PyObject* object);

// A failure of a conversion itself rather than of the object's own code: data nested too
// deeply, a text with no UTF-8 form, an object whose text cannot be had. The Python error stays
// pending and reaches the caller: the never-failing conversions do not fall back on it, since
// their fallback, the object's text, would stand for the data without it (or be empty).
class EConversionFailed : public EPythonErrorAlreadySet {};

// A conversion nested too deeply, with RecursionError pending.
class ETooDeep : public EConversionFailed {};

// Guards the recursion of a conversion over nested containers: a self-containing list or a
// very deep structure raises RecursionError (as ETooDeep) instead of exhausting the C stack,
// past the interpreter's recursion limit or past our own nesting bound, whichever comes first
// (a high recursion limit must not let the data reach the end of the stack).
class RecursionGuard {
 public:
  RecursionGuard() {
    if (depth_ >= kMaxNestingDepth) {
      PyErr_SetString(PyExc_RecursionError, "maximum nesting depth exceeded while converting a Python object");
      throw ETooDeep();
    }
    if (Py_EnterRecursiveCall(" while converting a Python object")) throw ETooDeep();
    ++depth_;
  }
  ~RecursionGuard() {
    --depth_;
    if (ThisThreadHoldsTheInterpreter()) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

 private:
  static inline thread_local int depth_ = 0;
};

// An int (or subclass) as a variant: Int64 within the signed 64-bit range, else its exact
// decimal digits as a BigInteger, as Python's json writes it. Fails with EConversionFailed, the
// ValueError pending, for an int of more digits than Python's own limit lets it write.
Variant IntToVariant(PyObject* number);

// The result of `convert`, or, when it fails or leaves a Python error pending, the error reported
// and the result of `fallback`. A failure of the conversion itself (EConversionFailed) is not
// covered up: it reaches the caller, and so does an error that is not an Exception (SystemExit).
template <class Convert, class Fallback>
auto OrFallback(Convert&& convert, Fallback&& fallback) -> decltype(convert()) {
  try {
    auto result = convert();
    if (!PyErr_Occurred()) return result;
  } catch (const EConversionFailed&) {
    throw;
  } catch (const std::exception&) {
  }
  PassOnPendingExit();
  ReportPendingError();
  return fallback();
}
// The text of str(object) as UTF-8, for the fallback of the conversions: fails with
// EConversionFailed when str() fails or its text has no UTF-8 form.
std::string FallbackText(PyObject* object);
// None, or an object of exactly str, int, float, bool or bytes: these have no as_dict method,
// so the conversions can skip looking for one, and converting one runs no Python code.
inline bool IsPlainScalar(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  return object == Py_None || type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type ||
         type == &PyBool_Type || type == &PyBytes_Type;
}
// The dict behind an object's as_dict method (a result that is not a dict gives an empty dict);
// null when the object has no such attribute. A look-up or call that runs out of recursion fails
// with ETooDeep; any other failure of it with EPythonErrorAlreadySet.
PyRef AsDictOf(PyObject* object);
// The JSON object of a dict's pairs, values by PyObjectToVariant, names the keys' texts (a later
// key of the same text replaces the value in place); an empty name fails.
Variant DictToVariant(PyObject* dict);
// The same object, where a key of empty text is the member "" (at any depth): for names a peer
// chose (a cookie a server set without a name), one of which must not fail the others.
Variant DictToVariantKeepingEmptyNames(PyObject* dict);

// The Python engine's own conversions, which the ones below fall back on.
// Variant to Python: integers int, floats and currency float, date-time a 9-tuple, Boolean bool,
// UTF-16 text str, 8-bit text bytes, variant arrays lists; anything else None.
PyRef EngineVariantToPy(const Variant& value);
// Python to variant, tested in this order: float, bool, int (64-bit), str (UTF-16 text), bytes
// (8-bit text, every byte kept), dates and times, 9-int date tuples, other sequences (variant
// arrays); anything else null, and then `converted`, when given, is set to false.
Variant EnginePyToVariant(PyObject* object, bool* converted = nullptr);
// A tagged argument by the engine's rules (Boolean as 0 or 1, raw objects as they are; native
// objects, classes, wrappers and unsigned 64-bit values fail with "Argument type not allowed").
PyRef EngineTaggedToPy(const TaggedArg& argument);

PyRef VarRecToPyObject(const TaggedArg& argument);
std::string VarRecToKeyName(const TaggedArg& argument);
PyRef StringsToPyList(const std::vector<std::string>& texts);
PyRef ArgsToPyTuple(std::span<const TaggedArg> arguments);
PyRef ArgsToPyDict(std::span<const TaggedArg> arguments);
// Key, value, key, value... to a dict: keys by VarRecToKeyName, values by `convertValue`.
PyRef KeyValueDict(std::span<const TaggedArg> arguments, PyRef (*convertValue)(const TaggedArg&));

// Never fails: whatever cannot be converted becomes the object's text (a pending Python error
// is printed on the interpreter's standard error and cleared).
SuperObjectPtr PyObjectToSuperObject(PyObject* object);
Variant PyObjectToVariant(PyObject* object);

// The str objects of the member names met while one result is converted: the objects of a
// result list repeat the same few names thousands of times, and one shared str (its hash kept)
// spares an object and a hash per member. Bounded, so that unique names do not pile up.
class MemberNames {
 public:
  PyRef Get(std::string_view name);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };
  static constexpr size_t kMost = 512;
  static constexpr size_t kLongest = 64;
  std::unordered_map<std::string, PyRef, Hash, std::equal_to<>> names_;
};

PyRef SuperObjectToPyObject(const SuperObjectPtr& value);
PyRef VariantToPyObject(const Variant& value, bool stringsAsStr);
// As above, the member names of nested documents through `names`.
PyRef VariantToPyObject(const Variant& value, bool stringsAsStr, MemberNames& names);
// No document, or an undefined one, gives None.
PyRef DocVariantToPyObject(const JsonDoc* doc, bool stringsAsStr);

// The first `count` texts joined by ", " (a negative count: all of them).
std::string JoinWithCommas(const std::vector<std::string>& texts, int count);

// True, with the native object, when `object` is an instance of `type` (a type built with
// TypeBuilder::ForNative<Native>); false and no object otherwise, with no Python error left.
template <class Native>
bool TryGetWrappedObject(PyObject* object, PyObject* type, std::shared_ptr<Native>& native) {
  native.reset();
  int isInstance = object && type ? PyObject_IsInstance(object, type) : 0;
  // The check may run the object's own code (a __class__ property): an error that is not an
  // Exception passes on as it is.
  if (isInstance < 0) ClearPendingError();
  if (isInstance != 1) return false;
  native = NativeInstance<Native>::From(object)->native;
  return true;
}

}  // namespace rz::py
