// Conversions between Python objects and variants, JSON documents and superobject values.
#include "host/py_convert.h"

#include <unordered_map>

#include "host/errors.h"
#include "host/module_builder.h"
#include "host/py_datetime.h"
#include "host/python_class.h"
#include "host/py_walker.h"

namespace rz::py {
namespace {

// Turns a null result of a Python C API call into EPythonErrorAlreadySet, leaving the Python error
// pending for the caller; a non-null reference passes through unchanged.
PyRef Checked(PyRef object) {
  if (!object) throw EPythonErrorAlreadySet();
  return object;
}

PyRef NewStr(std::string_view utf8) { return Checked(StrFromUtf8(utf8)); }

PyRef NewBytes(std::string_view bytes) {
  // The length is passed with the data, so zero bytes inside the view are kept in the bytes
  // object.
  return Checked(PyRef::Steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()))));
}

// Borrowed from the singleton, so the result is an owned PyRef like the other results, which the
// header promises are new references.
PyRef NoneRef() { return PyRef::Borrow(Py_None); }

PyRef BoolRef(bool value) { return PyRef::Borrow(value ? Py_True : Py_False); }

[[noreturn]] void ArgumentTypeNotAllowed() { throw EPelkException("Argument type not allowed"); }

// The decimal text of an int beyond 64 bits, by int's own repr (json's choice, which a
// subclass's __str__ cannot change).
std::string BigIntDigits(PyObject* number) {
  // Calls int's own tp_repr rather than PyObject_Repr, so an int subclass that overrides __repr__
  // or __str__ still yields plain decimal digits. A failure, such as an int longer than Python's
  // digit limit, leaves its error pending under EConversionFailed.
  PyRef text = PyRef::Steal(PyLong_Type.tp_repr(number));
  if (!text) throw EConversionFailed();
  return Utf8Of(text.get());
}

// A call into the data's own Python code (as_dict, a key's __str__) that failed. Run out of
// recursion, it failed for the depth the conversion had reached, not for a reason of its own:
// the conversion itself fails, as it would one level further down, instead of standing for the
// rest of the data with the object's text.
[[noreturn]] void DataCodeFailed() {
  // A RecursionError becomes ETooDeep, which OrFallback rethrows instead of covering it with text;
  // any other error stays an ordinary pending Python error.
  if (PyErr_ExceptionMatches(PyExc_RecursionError)) throw ETooDeep();
  throw EPythonErrorAlreadySet();
}

// The key of a dict as a member name: a str's text, else the text of str(key).
std::string KeyText(PyObject* key) {
  // PyUnicode_Check also accepts str subclasses, whose text is taken as it is, without calling
  // their __str__.
  if (PyUnicode_Check(key)) return Utf8Of(key);
  PyRef text = PyRef::Steal(PyObject_Str(key));
  if (!text) DataCodeFailed();
  return Utf8Of(text.get());
}

}  // namespace

PyRef AsDictOf(PyObject* object) {
  // As Python's hasattr: only an AttributeError means there is no such attribute.
  PyRef method = PyRef::Steal(PyObject_GetAttrString(object, "as_dict"));
  if (!method) {
    // Any error other than AttributeError, such as a property raising ValueError, fails the
    // conversion instead of being read as "no as_dict".
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) DataCodeFailed();
    PyErr_Clear();
    return PyRef();
  }
  PyRef result = PyRef::Steal(PyObject_CallObject(method.get(), nullptr));
  if (!result) DataCodeFailed();
  if (PyDict_Check(result.get())) return result;
  // An as_dict result that is not a dict, for example a list, is replaced by a fresh empty dict,
  // so the object converts as an empty JSON object.
  return Checked(PyRef::Steal(PyDict_New()));
}

namespace {

// Variants from the walk of PyObjectToVariant: objects are JSON documents whose later members of
// a name replace the earlier value in its place.
struct VariantSink {
  // True because AddMember stores members with doc.Set, which puts a later member of the same name
  // in the earlier one's place.
  static constexpr bool kReplacesMembers = true;

  Variant Null() { return Variant::Null(); }
  Variant Boolean(bool value) { return Variant::Boolean(value); }
  Variant Integer(int64_t value) { return Variant::Int64(value); }
  Variant Double(double value) { return Variant::Double(value); }
  // Python str becomes wide text; only the shown Text method makes 8-bit text.
  Variant Str(PyObject* str) { return Variant::WideText(Utf8Of(str)); }
  // A variant already converted elsewhere is moved through unchanged.
  Variant Engine(Variant&& value) { return std::move(value); }
  Variant Text(std::string text) { return Variant::Text(std::move(text)); }

  JsonDoc BeginArray(size_t count) {
    JsonDoc doc = JsonDoc::NewArray();
    // Reserving the item count up front keeps the AddItem calls from reallocating.
    doc.Reserve(count);
    return doc;
  }
  void NextItem(JsonDoc&, size_t) {}
  void AddItem(JsonDoc& doc, Variant&& item) { doc.Add(std::move(item)); }
  Variant EndArray(JsonDoc&& doc) { return Variant::Document(std::move(doc)); }
  JsonDoc BeginObject(size_t) { return JsonDoc::NewObject(); }
  std::string MemberName(JsonDoc&, PyObject* key) {
    std::string name = KeyText(key);
    // One empty key fails the whole conversion. EmptyNamesSink overrides this for names that must
    // not fail.
    if (name.empty()) throw EPelkException("Empty member name");
    return name;
  }
  void AddMember(JsonDoc& doc, std::string&& name, Variant&& value) { doc.Set(name, std::move(value)); }
  Variant EndObject(JsonDoc&& doc) { return Variant::Document(std::move(doc)); }

  // Mark and Rewind keep no position, because this sink holds no state of its own to roll back.
  int Mark() { return 0; }
  void Rewind(int) {}
};

// The same variants, a key of empty text a member "" like any other.
struct EmptyNamesSink : VariantSink {
  // This hides VariantSink::MemberName rather than overriding it; the walker is instantiated on
  // EmptyNamesSink, so this version is called and an empty key becomes the member "".
  std::string MemberName(JsonDoc&, PyObject* key) { return KeyText(key); }
};

void DictIntoSuperObject(PyObject* dict, SuperObject& target) {
  ForEachPair(dict, [&](PyObject* key, PyObject* value) {
    // Each value goes through PyObjectToSuperObject, which falls back to the value's text, so one
    // value that cannot be converted does not stop the other pairs.
    SuperObjectPtr converted = PyObjectToSuperObject(value);
    target.SetO(KeyText(key), std::move(converted));
  });
}

SuperObjectPtr ConvertToSuperObject(PyObject* object) {
  if (!object) return SuperObject::NewNull();
  // The exact-type tests below send subclasses of str, bytes and int on to the as_dict lookup or
  // the fallback text. A bool has type PyBool_Type, not PyLong_Type, so it skips the int branch
  // and reaches PyBool_Check.
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyUnicode_Type) return SuperObject::NewString(Utf8Of(object));
  if (type == &PyBytes_Type) return SuperObject::NewString(std::string(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object)));
  if (type == &PyLong_Type) {
    Variant number = IntToVariant(object);
    // An int outside the 64-bit range, such as 2**64, keeps its exact digits as a big integer.
    if (number.IsBigInteger()) return SuperObject::NewBigInteger(number.BigIntegerDigits());
    return SuperObject::NewInteger(number.AsInt64());
  }
  if (PyFloat_Check(object)) return SuperObject::NewDouble(PyFloat_AS_DOUBLE(object));
  if (PyBool_Check(object)) return SuperObject::NewBoolean(object == Py_True);
  // The guard is taken only after the scalar cases, so depth counts containers and as_dict
  // objects; it is released when this call returns.
  RecursionGuard guard;
  if (PyList_Check(object) || PyTuple_Check(object)) {
    SuperObjectPtr array = SuperObject::NewArray();
    ForEachItem(object, [&](PyObject* item, size_t) { array->Append(PyObjectToSuperObject(item)); });
    return array;
  }
  if (PyDict_Check(object)) {
    SuperObjectPtr result = SuperObject::NewObject();
    DictIntoSuperObject(object, *result);
    return result;
  }
  if (object == Py_None) return SuperObject::NewNull();
  // An object with as_dict converts as the dict that method returns; a null result means there is
  // no such attribute.
  if (PyRef dict = AsDictOf(object)) {
    SuperObjectPtr result = SuperObject::NewObject();
    DictIntoSuperObject(dict.get(), *result);
    return result;
  }
  // Anything else, for example a set, becomes the text of str(object).
  return SuperObject::NewString(FallbackText(object));
}

// The item rule of documents: nested documents always with strings as str, 8-bit text as str
// when asked, everything else by the engine.
PyRef DocToPy(const JsonDoc& doc, bool stringsAsStr, MemberNames& names);

PyRef DocItemToPy(const Variant& value, bool stringsAsStr, MemberNames& names) {
  // Nested documents are always converted with stringsAsStr true, so a false flag affects only the
  // 8-bit texts that are direct items of the outermost document, which then become bytes.
  if (value.IsDocument()) return DocToPy(value.Doc(), true, names);
  if (stringsAsStr && value.Kind() == VariantKind::Text) return NewStr(value.TextValue());
  return EngineVariantToPy(value);
}

PyRef DocToPy(const JsonDoc& doc, bool stringsAsStr, MemberNames& names) {
  // An undefined document becomes None.
  if (doc.IsUndefined()) return NoneRef();
  RecursionGuard guard;
  const std::vector<Variant>& values = doc.Values();
  if (doc.IsArray()) {
    PyRef list = PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) throw EPythonError("Could not create a new list object");
    for (size_t i = 0; i < values.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), DocItemToPy(values[i], stringsAsStr, names).release());
    return list;
  }
  PyRef dict = PyRef::Steal(PyDict_New());
  if (!dict) throw EPythonError("Could not create a new dict object");
  for (size_t i = 0; i < values.size(); ++i) {
    // The whole name, zero bytes included (a C-string key would cut it).
    PyRef key = names.Get(doc.Name(i));
    PyRef item = DocItemToPy(values[i], stringsAsStr, names);
    // PyDict_SetItem does not steal, so both PyRefs drop their own references at the end of the
    // iteration. A repeated name replaces the earlier value in the dict.
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) throw EPythonErrorAlreadySet();
  }
  return dict;
}

}  // namespace

PyRef MemberNames::Get(std::string_view name) {
  // The transparent hash and std::equal_to<> allow lookup by string_view without building a
  // std::string.
  if (const auto found = names_.find(name); found != names_.end()) return found->second;
  PyRef str = NewStr(name);
  // A name is cached only while fewer than 512 are held and it is at most 64 bytes long; a 65-byte
  // name, for example, is made anew on each call.
  if (names_.size() < kMost && name.size() <= kLongest) names_.emplace(std::string(name), str);
  return str;
}

std::string Utf8Of(PyObject* str) {
  Py_ssize_t size = 0;
  // The size includes any embedded zero characters, so the text is copied whole. A str with a lone
  // surrogate has no UTF-8 form and fails here.
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) throw EConversionFailed();
  return std::string(data, static_cast<size_t>(size));
}

std::string FallbackText(PyObject* object) {
  if (!object) return std::string();
  PyRef text = PyUnicode_Check(object) ? PyRef::Borrow(object) : PyRef::Steal(PyObject_Str(object));
  // A failing __str__ is also reported as EConversionFailed, so OrFallback rethrows it instead of
  // falling back on this same text.
  if (!text) throw EConversionFailed();
  return Utf8Of(text.get());
}

std::string ObjectText(PyObject* object) {
  if (!object) return std::string();
  PyRef text = PyUnicode_Check(object) ? PyRef::Borrow(object) : PyRef::Steal(PyObject_Str(object));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size)) return std::string(data, static_cast<size_t>(size));
    // Lone surrogates have no UTF-8 form: keep the text readable rather than lose it.
    PyErr_Clear();
    PyRef bytes = PyRef::Steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
    if (bytes) return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  }
  // Reached when str() fails or even the escaped encoding fails; the error is cleared, and the
  // result is empty.
  ClearPendingError();
  return std::string();
}

std::string PyObjectRepr(PyObject* object) {
  if (!object) return std::string();
  PyRef text = PyRef::Steal(PyObject_Repr(object));
  if (!text) {
    ClearPendingError();
    return std::string();
  }
  // Passing repr's text through ObjectText means a repr that holds lone surrogates is escaped
  // rather than lost.
  return ObjectText(text.get());
}

Variant IntToVariant(PyObject* number) {
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
  // The overflow flag is set for any value outside the signed 64-bit range; for example, 2**63
  // becomes the digits "9223372036854775808".
  if (overflow) return Variant::BigInteger(BigIntDigits(number));
  // A result of -1 is ambiguous: only a pending error distinguishes a failure from a real -1.
  if (value == -1 && PyErr_Occurred()) throw EPythonErrorAlreadySet();
  return Variant::Int64(value);
}

PyRef EngineVariantToPy(const Variant& value) {
  // Integer kinds other than UInt64 become int; UInt64 has no case of its own in the switch and
  // falls to its default.
  if (value.IsInteger() && value.Kind() != VariantKind::UInt64)
    return Checked(PyRef::Steal(PyLong_FromLongLong(value.AsInt64())));
  switch (value.Kind()) {
    case VariantKind::Single:
    case VariantKind::Double:
    case VariantKind::Currency:
      return Checked(PyRef::Steal(PyFloat_FromDouble(value.AsDouble())));
    case VariantKind::DateTime:
      // A date-time becomes a nine-item time tuple, not a datetime object.
      return DateTimeToNineTuple(value.AsDateTime());
    case VariantKind::Boolean:
      return BoolRef(value.AsBoolean());
    case VariantKind::WideText:
      return NewStr(value.TextValue());
    case VariantKind::Text:
      return NewBytes(value.TextValue());
    case VariantKind::BigInteger:
      // The big integer's decimal digits are parsed back in base 10 into an exact int.
      return Checked(PyRef::Steal(PyLong_FromString(value.BigIntegerDigits().c_str(), nullptr, 10)));
    case VariantKind::Array: {
      RecursionGuard guard;
      const VariantArray& items = value.Items();
      PyRef list = Checked(PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(items.size()))));
      for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), EngineVariantToPy(items[i]).release());
      return list;
    }
    default:
      // Kinds with no case here, null among them, become None.
      return NoneRef();
  }
}

Variant EnginePyToVariant(PyObject* object, bool* converted) {
  // Set to true first and cleared only on the last path, so every earlier return counts as
  // converted.
  if (converted) *converted = true;
  if (object == Py_None) return Variant::Null();
  if (PyFloat_Check(object)) return Variant::Double(PyFloat_AS_DOUBLE(object));
  // bool is tested before int because PyLong_Check also matches True and False, which would
  // otherwise become 1 and 0.
  if (PyBool_Check(object)) return Variant::Boolean(object == Py_True);
  if (PyLong_Check(object)) return IntToVariant(object);
  if (PyUnicode_Check(object)) return Variant::WideText(Utf8Of(object));
  if (PyBytes_Check(object))
    return Variant::Text(std::string(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object))));
  if (std::optional<DateTimeValue> date = EngineDateTimeFromPy(object)) return Variant::DateTime(*date);
  if (std::optional<DateTimeValue> date = NineTupleDateTime(object)) return Variant::DateTime(*date);
  // str and bytes are sequences too, but they return above; dicts are not sequences for
  // PySequence_Check.
  if (PySequence_Check(object)) {
    Py_ssize_t count = PySequence_Size(object);
    if (count < 0) {
      ClearPendingError();
      return Variant::Null();
    }
    RecursionGuard guard;
    VariantArray items;
    items.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyRef item = PyRef::Steal(PySequence_GetItem(object, i));
      if (!item) {
        // If the first item cannot be read, the object is taken as no array at all and becomes
        // null; a failure at a later index propagates.
        if (i == 0) {
          ClearPendingError();
          return Variant::Null();
        }
        throw EPythonErrorAlreadySet();
      }
      // Items are converted recursively without `converted`, so an unconvertible item becomes null
      // inside the array.
      items.push_back(EnginePyToVariant(item.get()));
    }
    return Variant::Array(std::move(items));
  }
  if (converted) *converted = false;
  return Variant::Null();
}

PyRef EngineTaggedToPy(const TaggedArg& argument) {
  using Kind = TaggedArg::Kind;
  switch (argument.GetKind()) {
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Boolean:
      // Boolean arguments become the ints 0 or 1 here, not bool.
      return Checked(PyRef::Steal(PyLong_FromLongLong(argument.Integer())));
    case Kind::Extended:
      return Checked(PyRef::Steal(PyFloat_FromDouble(argument.Float())));
    case Kind::Currency:
      // Currency holds a fixed-point integer scaled by 10000; for example, 12345 becomes 1.2345.
      return Checked(PyRef::Steal(PyFloat_FromDouble(static_cast<double>(argument.Integer()) / 10000.0)));
    case Kind::Char:
    case Kind::WideChar:
    case Kind::ShortText:
    case Kind::PChar:
    case Kind::Text:
    case Kind::PWideChar:
    case Kind::WideText:
      return NewStr(argument.TextValue());
    case Kind::Pointer:
      // The object is the caller's; the container that stores it holds a reference of its own.
      return argument.Object() ? PyRef::Borrow(argument.Object()) : NoneRef();
    case Kind::Variant:
      return EngineVariantToPy(argument.VariantValue());
    default:
      // ArgumentTypeNotAllowed never returns, so no return is needed after the switch.
      ArgumentTypeNotAllowed();
  }
}

PyRef VarRecToPyObject(const TaggedArg& argument) {
  using Kind = TaggedArg::Kind;
  switch (argument.GetKind()) {
    case Kind::Boolean:
      // Unlike EngineTaggedToPy, a Boolean becomes a real bool here.
      return BoolRef(argument.Integer() != 0);
    case Kind::Variant:
      // Only document variants take the document path, with 8-bit texts as str; every other
      // variant goes through the engine rules.
      if (argument.VariantValue().IsDocument()) return VariantToPyObject(argument.VariantValue(), true);
      return EngineTaggedToPy(argument);
    case Kind::Interface: {
      // An interface argument becomes the Python object its wrapper holds, or None when there is
      // no wrapper or it holds no object.
      PyObject* wrapped = argument.Wrapper() ? argument.Wrapper()->GetPyObject() : nullptr;
      return wrapped ? PyRef::Borrow(wrapped) : NoneRef();
    }
    default:
      return EngineTaggedToPy(argument);
  }
}

std::string VarRecToKeyName(const TaggedArg& argument) {
  using Kind = TaggedArg::Kind;
  switch (argument.GetKind()) {
    case Kind::Char:
    case Kind::WideChar:
    case Kind::ShortText:
    case Kind::Text:
    case Kind::WideText:
    case Kind::PChar:
      return argument.TextValue();
    case Kind::Variant:
      // Any other variant becomes a key by its text form.
      return argument.VariantValue().ToText();
    default:
      // PWideChar, which EngineTaggedToPy accepts as a value, is not among the key kinds above and
      // reaches this default.
      ArgumentTypeNotAllowed();
  }
}

PyRef StringsToPyList(const std::vector<std::string>& texts) {
  PyRef list = PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) throw EPythonError("Could not create a new list object");
  for (size_t i = 0; i < texts.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), NewStr(texts[i]).release());
  return list;
}

PyRef ArgsToPyTuple(std::span<const TaggedArg> arguments) {
  PyRef tuple = PyRef::Steal(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
  if (!tuple) throw EPythonError("Could not create a new tuple object");
  for (size_t i = 0; i < arguments.size(); ++i)
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), VarRecToPyObject(arguments[i]).release());
  return tuple;
}

PyRef KeyValueDict(std::span<const TaggedArg> arguments, PyRef (*convertValue)(const TaggedArg&)) {
  // An odd count, for example three arguments, is refused before any dict is made.
  if (arguments.size() % 2) throw EPelkException("You must provide an even number of arguments");
  PyRef dict = PyRef::Steal(PyDict_New());
  if (!dict) throw EPythonError("Could not create a new dict object");
  for (size_t i = 0; i < arguments.size(); i += 2) {
    PyRef key = NewStr(VarRecToKeyName(arguments[i]));
    // A key repeated later in the list replaces the earlier value in the dict.
    PyRef value = convertValue(arguments[i + 1]);
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw EPythonErrorAlreadySet();
  }
  return dict;
}

PyRef ArgsToPyDict(std::span<const TaggedArg> arguments) { return KeyValueDict(arguments, VarRecToPyObject); }

SuperObjectPtr PyObjectToSuperObject(PyObject* object) {
  // The fallback runs only for non-conversion failures; an EConversionFailed such as ETooDeep
  // reaches the caller.
  return OrFallback([&] { return ConvertToSuperObject(object); },
                    [&] { return SuperObject::NewString(FallbackText(object)); });
}

Variant PyObjectToVariant(PyObject* object) {
  VariantSink sink;
  return PyValueWalker<VariantSink>(sink).Convert(object);
}

Variant DictToVariant(PyObject* dict) {
  VariantSink sink;
  return PyValueWalker<VariantSink>(sink).Dict(dict);
}

Variant DictToVariantKeepingEmptyNames(PyObject* dict) {
  EmptyNamesSink sink;
  // Same walk as DictToVariant, but with the sink that keeps empty keys.
  return PyValueWalker<EmptyNamesSink>(sink).Dict(dict);
}

PyRef SuperObjectToPyObject(const SuperObjectPtr& value) {
  switch (SuperObject::TypeOf(value)) {
    case SuperType::Boolean:
      return BoolRef(value->AsBoolean());
    case SuperType::Double:
    case SuperType::Currency:
      return Checked(PyRef::Steal(PyFloat_FromDouble(value->AsDouble())));
    case SuperType::Integer:
      return Checked(PyRef::Steal(PyLong_FromLongLong(value->AsInteger())));
    case SuperType::BigInteger:
      // The digits are copied into a std::string so that PyLong_FromString gets a terminated
      // buffer.
      return Checked(PyRef::Steal(PyLong_FromString(std::string(value->BigIntegerDigits()).c_str(), nullptr, 10)));
    case SuperType::String:
      return NewStr(value->AsString());
    case SuperType::Object: {
      RecursionGuard guard;
      PyRef dict = Checked(PyRef::Steal(PyDict_New()));
      for (size_t i = 0; i < value->MemberCount(); ++i) {
        // Each member's own value: reading the name back as a path would lose members whose
        // names hold a "." or brackets.
        PyRef key = NewStr(value->MemberName(i));
        PyRef item = SuperObjectToPyObject(value->MemberValue(i));
        if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) throw EPythonErrorAlreadySet();
      }
      return dict;
    }
    case SuperType::Array: {
      RecursionGuard guard;
      // Superobject arrays become tuples, while document arrays become lists.
      PyRef tuple = Checked(PyRef::Steal(PyTuple_New(static_cast<Py_ssize_t>(value->Length()))));
      for (size_t i = 0; i < value->Length(); ++i)
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), SuperObjectToPyObject(value->Item(i)).release());
      return tuple;
    }
    default:
      // Null and any other type become None.
      return NoneRef();
  }
}

PyRef VariantToPyObject(const Variant& value, bool stringsAsStr) {
  // A fresh cache per call, so shared member names live only while this one result is converted.
  MemberNames names;
  return VariantToPyObject(value, stringsAsStr, names);
}

PyRef VariantToPyObject(const Variant& value, bool stringsAsStr, MemberNames& names) {
  if (value.IsDocument()) return DocToPy(value.Doc(), stringsAsStr, names);
  // Outside documents, any text becomes str whatever stringsAsStr says; the flag matters only for
  // texts inside a document.
  if (value.IsText()) return NewStr(value.TextValue());
  return EngineVariantToPy(value);
}

PyRef DocVariantToPyObject(const JsonDoc* doc, bool stringsAsStr) {
  // A missing document gives None, matching the undefined case in DocToPy.
  if (!doc) return NoneRef();
  MemberNames names;
  return DocToPy(*doc, stringsAsStr, names);
}

std::string JoinWithCommas(const std::vector<std::string>& texts, int count) {
  if (count < 0) count = static_cast<int>(texts.size());
  // A count larger than the list fails; for example, {"a","b","c"} with count 2 gives "a, b", and
  // with -1 gives "a, b, c".
  if (static_cast<size_t>(count) > texts.size()) throw EPelkException("Range check error");
  std::string joined;
  for (int i = 0; i < count; ++i) {
    if (i) joined.append(", ");
    joined.append(texts[static_cast<size_t>(i)]);
  }
  return joined;
}

}  // namespace rz::py
