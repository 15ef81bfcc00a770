// A wrapper around one Python object: typed access to its attributes (or, for a dict, its items),
// method calls with native arguments, and kind tests, without handling reference counts.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/values/super_object.h"
#include "common/values/variant.h"
#include "host/py_ref.h"
#include "host/tagged_arg.h"

namespace rz::py {

class PythonClass;
using PythonClassPtr = std::shared_ptr<PythonClass>;
class PythonClassEnumerator;

// Every operation needs the interpreter lock. Failures of Python calls are printed on the
// interpreter's standard error and raised as EPythonError "Type: text".
class PythonClass : public std::enable_shared_from_this<PythonClass> {
 public:
  // Wraps `object` (not null: "Invalid PPyObject: not assigned"). With `owns` the wrapper takes
  // over one reference of the caller's, released when it dies; without, it only borrows the
  // object and must not outlive it.
  PythonClass(PyObject* object, bool owns);
  ~PythonClass();
  PythonClass(const PythonClass&) = delete;
  PythonClass& operator=(const PythonClass&) = delete;

  static PythonClassPtr Create(PyObject* object, bool owns) { return std::make_shared<PythonClass>(object, owns); }
  // A new owning wrapper of a new reference.
  static PythonClassPtr Own(PyRef object);

  bool IsInstance(const PythonClass& other) const;
  bool AsBoolean() const;
  double AsDouble() const;
  std::vector<std::string> AsStringArray() const;
  Variant GetAttrAsVariant(std::string_view name) const;
  PythonClassPtr GetAttr(std::string_view name) const;
  bool GetAttrAsBoolean(std::string_view name) const;
  double GetAttrAsDouble(std::string_view name) const;
  int32_t GetAttrAsInteger(std::string_view name) const;
  SuperObjectPtr GetAttrAsSuperObject(std::string_view name) const;
  std::string GetAttrAsString(std::string_view name) const;
  void SetAttrFromVariant(std::string_view name, const Variant& value);
  void SetAttr(std::string_view name, const PythonClass* value);
  void SetAttrFromString(std::string_view name, std::string_view value);
  void SetAttrFromBoolean(std::string_view name, bool value);
  void SetAttrFromDouble(std::string_view name, double value);
  void SetAttrFromInteger(std::string_view name, int32_t value);
  void SetAttrFromSuperObject(std::string_view name, const SuperObjectPtr& value);
  PyObject* GetPyObject() const noexcept { return object_; }
  Variant AsVariant() const;
  std::string AsUnicodeString() const;
  std::string AsString() const;
  int32_t AsInteger() const;
  std::string AsText() const;
  SuperObjectPtr AsSuperObject() const;
  void SetPyObject(PyObject* object);
  std::unique_ptr<PythonClassEnumerator> GetEnumerator();
  bool IsNone() const noexcept { return object_ == Py_None; }
  bool IsDict() const noexcept { return object_ && PyDict_Check(object_); }
  bool IsList() const noexcept { return object_ && PyList_Check(object_); }
  bool IsTuple() const noexcept { return object_ && PyTuple_Check(object_); }
  // The object's length; an object without one raises the Python error.
  int32_t Count() const;
  // Item `index` of a tuple or list; None for other objects and indexes out of range.
  PythonClassPtr GetItem(int32_t index) const;
  std::string Repr() const;
  PyRef CallMethod(std::string_view name, std::span<const TaggedArg> args = {},
                   std::span<const TaggedArg> keywordArgs = {}) const;
  Variant CallMethodAsVariant(std::string_view name, std::span<const TaggedArg> args = {},
                              std::span<const TaggedArg> keywordArgs = {}) const;
  PythonClassPtr CallMethodAsPythonClass(std::string_view name, std::span<const TaggedArg> args = {},
                                         std::span<const TaggedArg> keywordArgs = {}) const;
  PythonClassPtr CallMethodArgs(std::string_view name, std::span<const TaggedArg> args) const;
  PythonClassPtr CallMethodNoArgs(std::string_view name) const;
  PythonClassPtr CallWithSuperObject(std::string_view name, const SuperObjectPtr& args,
                                     const SuperObjectPtr& keywordArgs) const;
  void UpdateFromSuperObject(const SuperObjectPtr& value);
  bool HasKey(std::string_view name) const;
  bool HasAttr(std::string_view name) const;

 private:
  // The item or attribute `name` as a new reference; a missing dict item gives null.
  PyRef Read(std::string_view name) const;
  // Stores `value` in the item or attribute `name`.
  void Write(std::string_view name, PyRef value);

  bool owns_;
  PyObject* object_;
};

// A new owning wrapper of None.
PythonClassPtr PythonClassNone();

// Keeps the wrapper and an owning wrapper of its iterator.
class PythonClassEnumerator {
 public:
  explicit PythonClassEnumerator(PythonClassPtr owner);
  // The next item, or null at the end.
  PythonClassPtr Next();

 private:
  PythonClassPtr owner_;
  PythonClassPtr iterator_;
};

}  // namespace rz::py
