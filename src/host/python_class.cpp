// The Python object wrapper: typed attribute and item access, calls and kind tests.
#include "host/python_class.h"

#include "host/errors.h"
#include "host/module_builder.h"
#include "host/py_convert.h"

namespace rz::py {
namespace {

PyRef NameStr(std::string_view name) {
  PyRef key = StrFromUtf8(name);
  if (!key) CheckPythonErrorWithType();
  return key;
}

// A created value, or the engine's failure when creating it failed.
PyRef Made(PyObject* object) {
  if (!object) CheckPythonErrorWithType();
  return PyRef::Steal(object);
}

// PyLong_AsUnsignedLongLongMask reduces any int modulo 2^64 without an overflow error, and the
// casts then keep the low 32 bits as signed: 2^32 + 5 gives 5, 0xFFFFFFFF and -1 both give -1.
int32_t Low32Bits(PyObject* integer) {
  return static_cast<int32_t>(static_cast<uint32_t>(PyLong_AsUnsignedLongLongMask(integer)));
}

// The text rule shared by AsText and GetAttrAsString: exactly str gives its text, exactly bytes
// its bytes, None or nothing the empty text, anything else its repr.
std::string TextOf(PyObject* object) {
  // The checks are exact, so a subclass of str or bytes falls through to its repr, quotes
  // included.
  if (!object || object == Py_None) return std::string();
  if (PyUnicode_CheckExact(object)) return ObjectText(object);
  if (PyBytes_CheckExact(object))
    return std::string(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object)));
  return PyObjectRepr(object);
}

}  // namespace

PythonClass::PythonClass(PyObject* object, bool owns) : owns_(owns), object_(object) {
  // A null object is refused before the wrapper exists, so every later member can count on a
  // non-null object_ unless SetPyObject is given null.
  if (!object) throw EPelkException("Invalid PPyObject: not assigned");
}

PythonClass::~PythonClass() {
  // The temporary PyRef takes over the wrapper's one reference and drops it in its own destructor,
  // which leaves Python alone on a thread that does not hold the interpreter.
  if (owns_) PyRef::Steal(object_);  // dropped at once
}

PythonClassPtr PythonClass::Own(PyRef object) {
  PyObject* raw = object.get();
  if (!raw) throw EPelkException("Invalid PPyObject: not assigned");
  // The wrapper is made before the reference is released, so if Create throws, `object` still owns
  // the reference and drops it.
  PythonClassPtr wrapper = Create(raw, true);
  (void)object.release();
  return wrapper;
}

// Borrow adds the reference of None that the owning wrapper drops when it dies.
PythonClassPtr PythonClassNone() { return PythonClass::Own(PyRef::Borrow(Py_None)); }

PyRef PythonClass::Read(std::string_view name) const {
  if (!object_) throw EPelkException("Invalid PPyObject: not assigned");
  PyRef key = NameStr(name);
  // PyDict_Check also accepts dict subclasses, so their items are read, never their attributes.
  if (PyDict_Check(object_)) {
    // PyDict_GetItemWithError gives a borrowed item, or null both when the key is missing and on
    // error; Borrow makes it a new reference.
    PyRef item = PyRef::Borrow(PyDict_GetItemWithError(object_, key.get()));
    // Asked on every path, so an error raised during the lookup is raised, while a missing key
    // with nothing pending reads as null.
    CheckPythonErrorWithType();
    return item;
  }
  PyRef attribute = PyRef::Steal(PyObject_GetAttr(object_, key.get()));
  // A missing attribute reads as absent, as a missing dict item does; any other failure of the
  // object's own code is the engine's to report.
  if (!attribute && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  CheckPythonErrorWithType();
  return attribute;
}

void PythonClass::Write(std::string_view name, PyRef value) {
  if (!object_) throw EPelkException("Invalid PPyObject: not assigned");
  PyRef key = NameStr(name);
  // PyDict_SetItem and PyObject_SetAttr both take their own reference, so `value` still drops its
  // own one when it goes out of scope.
  int result = PyDict_Check(object_) ? PyDict_SetItem(object_, key.get(), value.get())
                                     : PyObject_SetAttr(object_, key.get(), value.get());
  if (result < 0) CheckPythonErrorWithType();
}

bool PythonClass::IsInstance(const PythonClass& other) const {
  if (!object_ || !other.object_) return false;
  int result = PyObject_IsInstance(object_, other.object_);
  // A failure of any kind is cleared and reads as false, so this never raises.
  if (result < 0) ClearPendingError();  // not a class: simply not an instance
  return result == 1;
}

bool PythonClass::AsBoolean() const {
  if (!object_) return false;
  int result = PyObject_IsTrue(object_);
  if (result < 0) ClearPendingError();
  return result == 1;
}

double PythonClass::AsDouble() const {
  if (!object_) return 0.0;
  // PyFloat_AsDouble returns -1.0 with an error pending on failure; only the check tells a real
  // -1.0 from a failure.
  double value = PyFloat_AsDouble(object_);
  CheckPythonErrorWithType();
  return value;
}

std::vector<std::string> PythonClass::AsStringArray() const {
  // PySequence_Fast_GET_SIZE and _GET_ITEM are valid only for a list or tuple, hence the test
  // first.
  if (!object_ || !(PyList_Check(object_) || PyTuple_Check(object_)))
    throw EPythonError("the python object is neither a list or a tuple");
  std::vector<std::string> texts;
  Py_ssize_t count = PySequence_Fast_GET_SIZE(object_);
  texts.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) texts.push_back(TextOf(PySequence_Fast_GET_ITEM(object_, i)));
  return texts;
}

Variant PythonClass::GetAttrAsVariant(std::string_view name) const {
  PyRef value = Read(name);
  return value ? PyObjectToVariant(value.get()) : Variant::Null();
}

PythonClassPtr PythonClass::GetAttr(std::string_view name) const {
  PyRef value = Read(name);
  // A missing name gives a wrapper of None, never a null pointer.
  return value ? Own(std::move(value)) : PythonClassNone();
}

bool PythonClass::GetAttrAsBoolean(std::string_view name) const {
  PyRef value = Read(name);
  if (!value) return false;
  int result = PyObject_IsTrue(value.get());
  if (result < 0) ClearPendingError();
  return result == 1;
}

double PythonClass::GetAttrAsDouble(std::string_view name) const {
  PyRef value = Read(name);
  // Only a float or a float subclass is read: an int attribute such as 3 gives 0.0, as does a
  // missing one.
  return value && PyFloat_Check(value.get()) ? PyFloat_AS_DOUBLE(value.get()) : 0.0;
}

int32_t PythonClass::GetAttrAsInteger(std::string_view name) const {
  PyRef value = Read(name);
  // PyLong_Check accepts bool, so True reads as 1; a float attribute reads as 0.
  return value && PyLong_Check(value.get()) ? Low32Bits(value.get()) : 0;
}

SuperObjectPtr PythonClass::GetAttrAsSuperObject(std::string_view name) const {
  PyRef value = Read(name);
  return value ? PyObjectToSuperObject(value.get()) : SuperObject::NewNull();
}

// A missing name reads as the empty text, the same as None.
std::string PythonClass::GetAttrAsString(std::string_view name) const { return TextOf(Read(name).get()); }

void PythonClass::SetAttrFromVariant(std::string_view name, const Variant& value) {
  // Only a document variant is converted; any other variant, a number or a string included, is
  // stored as None.
  Write(name, value.IsDocument() ? DocVariantToPyObject(&value.Doc(), true) : PyRef::Borrow(Py_None));
}

void PythonClass::SetAttr(std::string_view name, const PythonClass* value) {
  // A null wrapper and a wrapper without an object both store None.
  Write(name, PyRef::Borrow(value && value->object_ ? value->object_ : Py_None));
}

void PythonClass::SetAttrFromString(std::string_view name, std::string_view value) {
  Write(name, Made(StrFromUtf8(value).release()));
}

void PythonClass::SetAttrFromBoolean(std::string_view name, bool value) {
  Write(name, PyRef::Borrow(value ? Py_True : Py_False));
}

void PythonClass::SetAttrFromDouble(std::string_view name, double value) { Write(name, Made(PyFloat_FromDouble(value))); }

void PythonClass::SetAttrFromInteger(std::string_view name, int32_t value) { Write(name, Made(PyLong_FromLong(value))); }

void PythonClass::SetAttrFromSuperObject(std::string_view name, const SuperObjectPtr& value) {
  Write(name, SuperObjectToPyObject(value));
}

Variant PythonClass::AsVariant() const { return object_ ? PyObjectToVariant(object_) : Variant::Null(); }

std::string PythonClass::AsUnicodeString() const { return TextOf(object_); }

std::string PythonClass::AsString() const { return TextOf(object_); }

int32_t PythonClass::AsInteger() const {
  if (!object_) return 0;
  if (PyLong_Check(object_)) return Low32Bits(object_);
  // A non-int goes through __index__, which a float refuses with TypeError rather than being
  // truncated.
  PyRef index = PyRef::Steal(PyNumber_Index(object_));
  CheckPythonErrorWithType();
  return Low32Bits(index.get());
}

std::string PythonClass::AsText() const { return TextOf(object_); }

SuperObjectPtr PythonClass::AsSuperObject() const { return object_ ? PyObjectToSuperObject(object_) : nullptr; }

void PythonClass::SetPyObject(PyObject* object) {
  // Handing a wrapper its own object changes nothing, so a borrowing wrapper stays borrowing.
  if (object == object_) return;
  // The previous reference is dropped only at the end of the function, after the new one is taken,
  // and the wrapper owns from then on.
  PyRef previous = owns_ ? PyRef::Steal(object_) : PyRef();
  object_ = PyRef::Borrow(object).release();
  owns_ = true;
}

std::unique_ptr<PythonClassEnumerator> PythonClass::GetEnumerator() {
  // shared_from_this needs the wrapper to be held by a shared_ptr (made through Create or Own);
  // otherwise it throws std::bad_weak_ptr.
  return std::make_unique<PythonClassEnumerator>(shared_from_this());
}

int32_t PythonClass::Count() const {
  Py_ssize_t length = object_ ? PyObject_Length(object_) : -1;
  if (length < 0) CheckPythonErrorWithType();
  // A length above the int32 range is truncated by the cast.
  return static_cast<int32_t>(length);
}

PythonClassPtr PythonClass::GetItem(int32_t index) const {
  PyObject* item = nullptr;
  // These functions do not wrap negative indexes: -1 sets IndexError and so gives None, as does
  // any index past the end.
  if (object_ && PyTuple_Check(object_)) item = PyTuple_GetItem(object_, index);
  else if (object_ && PyList_Check(object_)) item = PyList_GetItem(object_, index);
  // An index out of range is answered with None; its IndexError must not linger.
  if (!item) PyErr_Clear();
  return item ? Own(PyRef::Borrow(item)) : PythonClassNone();
}

std::string PythonClass::Repr() const { return PyObjectRepr(object_); }

PyRef PythonClass::CallMethod(std::string_view name, std::span<const TaggedArg> args,
                              std::span<const TaggedArg> keywordArgs) const {
  // The method is looked up before the arguments are converted; a failed lookup raises before any
  // conversion runs.
  PyRef method = Made(object_ ? PyObject_GetAttr(object_, NameStr(name).get()) : nullptr);
  PyRef positional = ArgsToPyTuple(args);
  PyRef keywords = ArgsToPyDict(keywordArgs);
  return Made(PyObject_Call(method.get(), positional.get(), keywords.get()));
}

Variant PythonClass::CallMethodAsVariant(std::string_view name, std::span<const TaggedArg> args,
                                         std::span<const TaggedArg> keywordArgs) const {
  PyRef result = CallMethod(name, args, keywordArgs);
  return PyObjectToVariant(result.get());
}

PythonClassPtr PythonClass::CallMethodAsPythonClass(std::string_view name, std::span<const TaggedArg> args,
                                                    std::span<const TaggedArg> keywordArgs) const {
  return Own(CallMethod(name, args, keywordArgs));
}

PythonClassPtr PythonClass::CallMethodArgs(std::string_view name, std::span<const TaggedArg> args) const {
  return Own(CallMethod(name, args));
}

PythonClassPtr PythonClass::CallMethodNoArgs(std::string_view name) const { return Own(CallMethod(name)); }

PythonClassPtr PythonClass::CallWithSuperObject(std::string_view name, const SuperObjectPtr& args,
                                                const SuperObjectPtr& keywordArgs) const {
  // Missing arguments become an empty tuple and an empty dict, and both are converted before the
  // method is looked up.
  PyRef positional = args ? SuperObjectToPyObject(args) : Made(PyTuple_New(0));
  PyRef keywords = keywordArgs ? SuperObjectToPyObject(keywordArgs) : Made(PyDict_New());
  PyRef method = Made(object_ ? PyObject_GetAttr(object_, NameStr(name).get()) : nullptr);
  return Own(Made(PyObject_Call(method.get(), positional.get(), keywords.get())));
}

void PythonClass::UpdateFromSuperObject(const SuperObjectPtr& value) {
  // A null value changes nothing, while a value that is not an object throws.
  if (!value) return;
  if (value->DataType() != SuperType::Object)
    throw EPelkException("Invalid SuperObject datatype for TPythonClass.UpdateFromSuperObject");
  // Each member's own value, even when its name holds a "." (a path lookup would miss it).
  for (size_t i = 0; i < value->MemberCount(); ++i)
    Write(value->MemberName(i), SuperObjectToPyObject(value->MemberValue(i)));
}

bool PythonClass::HasKey(std::string_view name) const {
  // Only a dict can have keys here; any other object answers false without touching Python.
  if (!object_ || !PyDict_Check(object_)) return false;
  PyRef key = StrFromUtf8(name);
  PyObject* item = key ? PyDict_GetItemWithError(object_, key.get()) : nullptr;
  // A failed key conversion or lookup error is cleared along with the miss, so this never raises.
  if (!item) PyErr_Clear();
  return item != nullptr;
}

bool PythonClass::HasAttr(std::string_view name) const {
  if (!object_) return false;
  PyRef key = StrFromUtf8(name);
  int result = key ? PyObject_HasAttr(object_, key.get()) : 0;
  // Cleared unconditionally, so an error from building the key or from a __getattr__ reads as
  // false.
  PyErr_Clear();
  return result == 1;
}

// Holding the owner keeps the iterated object alive as long as its iterator.
PythonClassEnumerator::PythonClassEnumerator(PythonClassPtr owner) : owner_(std::move(owner)) {
  PyRef iterator = PyRef::Steal(PyObject_GetIter(owner_->GetPyObject()));
  if (!iterator) {
    PyErr_Clear();
    // The class attribute reads as its repr, so an int gives "Object <class 'int'> is not
    // iterable".
    throw EPelkException("Object " + owner_->GetAttrAsString("__class__") + " is not iterable");
  }
  iterator_ = PythonClass::Own(std::move(iterator));
}

PythonClassPtr PythonClassEnumerator::Next() {
  PyRef item = PyRef::Steal(PyIter_Next(iterator_->GetPyObject()));
  // PyIter_Next gives null both at the end and on error; only a pending error raises, and
  // otherwise null marks the end.
  if (!item) {
    CheckPythonErrorWithType();
    return nullptr;
  }
  return PythonClass::Own(std::move(item));
}

}  // namespace rz::py
