// The Python layer: module builder, exception boundary, argument buffers and sys.path rules.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/args.h"
#include "host/engine.h"
#include "host/errors.h"
#include "host/gil.h"
#include "host/module_builder.h"
#include "host/py_ref.h"
#include "host/type_builder.h"
#include "py_test_support.h"

namespace rz::py {
namespace {

// Reads the type name of the pending error before PendingErrorText and the clear, since nothing is
// left to read after clearing. It returns "Type: text" and leaves no error set. For built-in
// exceptions tp_name is the bare name, such as KeyError.
std::string ErrorTypeAndText() {
  std::string type = PyErr_Occurred() ? reinterpret_cast<PyTypeObject*>(PyErr_Occurred())->tp_name : "";
  std::string text = PendingErrorText();
  PyErr_Clear();
  return type + ": " + text;
}

// A varargs callable must return a new reference, so the argument tuple is given one before it is
// returned.
PyObject* Echo(PyObject*, PyObject* args) { return NewRef(args); }

// The method table keeps the order in which entries were added, not name order. MakeLive registers
// the module under its name in sys.modules. Attributes can still be set after that, but methods
// cannot.
TEST(ModuleBuilder, KeepsTableOrderAndEntersSysModules) {
  ModuleBuilder builder("rz_test_module", "doc");
  MethodEntry entries[] = {Positional("zeta", Echo, "z"), Positional("alpha", Echo, "a")};
  builder.AddMethods(entries);
  PyObject* module = builder.MakeLive();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(PyDict_GetItemString(PyImport_GetModuleDict(), "rz_test_module"), module);
  PyMethodDef* table = PyModule_GetDef(module)->m_methods;
  EXPECT_STREQ(table[0].ml_name, "zeta");
  EXPECT_STREQ(table[1].ml_name, "alpha");
  builder.SetAttribute("__version__", "1.2");
  PyRef version = PyRef::Steal(PyObject_GetAttrString(module, "__version__"));
  EXPECT_STREQ(PyUnicode_AsUTF8(version.get()), "1.2");
  EXPECT_THROW(builder.AddMethod(Positional("late", Echo, "")), EPelkException);
  EXPECT_EQ(builder.MakeLive(), module);  // a second call changes nothing
}

// Guarded runs the work and turns any exception into one pending Python error, returning nullptr.
TEST(Guarded, TurnsEveryFailureIntoOnePythonError) {
  struct Case {
    std::function<PyObject*()> work;
    std::string expected;
  };
  // An empty message is replaced by the type name, and a non-std throw such as an int gives the
  // same text. An error already set is kept as it is, so the KeyError text shows its key's repr.
  // The NUL case uses 10 bytes: the 9 visible characters plus the literal's terminating NUL. The
  // expected 21 is 11 for "Exception: " plus those 10, so even a trailing NUL survives.
  const Case cases[] = {
      {[]() -> PyObject* { throw EPelkException("plain failure"); }, "Exception: plain failure"},
      {[]() -> PyObject* { throw EPelkException(""); }, "Exception: Exception"},
      {[]() -> PyObject* { throw EPythonRaise(PyExc_ValueError, "Bad arguments. Must be x"); },
       "ValueError: Bad arguments. Must be x"},
      {[]() -> PyObject* { throw std::runtime_error("std failure"); }, "Exception: std failure"},
      {[]() -> PyObject* {
         // The error is set before the throw; EPythonErrorAlreadySet tells Guarded to keep it
         // rather than make a new one.
         PyErr_SetString(PyExc_KeyError, "kept");
         throw EPythonErrorAlreadySet();
       },
       "KeyError: 'kept'"},
      {[]() -> PyObject* { throw 42; }, "Exception: Exception"},
      // Bytes that are not UTF-8 show as Python's backslashreplace shows them; nothing is lost.
      {[]() -> PyObject* { throw EPelkException("file \xff.txt"); }, "Exception: file \\xff.txt"},
      {[]() -> PyObject* { throw EPythonRaise(PyExc_ValueError, "cut \xC3"); }, "ValueError: cut \\xc3"},
      {[]() -> PyObject* { throw EPelkException(std::string("zero\0kept", 10)); },
       std::string("Exception: zero\0kept", 21)},
  };
  for (const Case& c : cases) {
    // Each case must leave exactly one error behind, which ErrorTypeAndText reads and clears
    // before the next case runs.
    EXPECT_EQ(Guarded(c.work), nullptr);
    EXPECT_EQ(ErrorTypeAndText(), c.expected);
  }
  // This overload takes the Python exception type to raise for engine failures, here ImportError.
  EXPECT_EQ(Guarded(PyExc_ImportError, []() -> PyObject* { throw EPelkException("at import"); }), nullptr);
  EXPECT_EQ(ErrorTypeAndText(), "ImportError: at import");
}

// Each pass leaves the BufferArg's scope, once normally and once by the exception. The bytearray
// can be resized back only if the buffer was released on both paths.
TEST(BufferArg, ReleasesTheBufferOnEveryPath) {
  PyRef data = PyRef::Steal(PyByteArray_FromStringAndSize("a\0b", 3));
  PyRef args = PyRef::Steal(PyTuple_Pack(1, data.get()));
  for (bool fail : {false, true}) {
    try {
      BufferArg buffer;
      // s* fills a Py_buffer, which keeps the bytearray exported until it is released.
      ASSERT_TRUE(PyArg_ParseTuple(args.get(), "s*:f(data: bytes)", buffer.Out()));
      EXPECT_EQ(buffer.Bytes(), std::string("a\0b", 3));  // no cut at the NUL byte
      // While exported the bytearray cannot change size.
      EXPECT_LT(PyByteArray_Resize(data.get(), 10), 0);
      PyErr_Clear();
      if (fail) throw EPelkException("work failed");
    } catch (const EPelkException&) {
    }
    // Resizing succeeds only once no buffer is exported; the size stays 3 because the earlier
    // resize failed.
    EXPECT_EQ(PyByteArray_Resize(data.get(), 3), 0) << "buffer still exported, fail=" << fail;
  }
}

// The text after ':' in the format is used as the function name in argument errors. So the whole
// signature line appears in the message, followed by "()".
TEST(ArgumentErrors, QuoteTheSignatureLine) {
  const char* keywords[] = {"appid", nullptr};
  int appid = 0;
  PyRef wrong = PyRef::Steal(Py_BuildValue("(ii)", 1, 2));
  EXPECT_FALSE(PyArg_ParseTupleAndKeywords(wrong.get(), nullptr, "|i:make_monotonic_id(appid: int=100) -> int",
                                           const_cast<char**>(keywords), &appid));
  EXPECT_EQ(ErrorTypeAndText(),
            "TypeError: make_monotonic_id(appid: int=100) -> int() takes at most 1 argument (2 given)");
}

// RestrictSysPath drops entries that are not under the base directory, keeping the rest in their
// order. AppendSysPaths trims trailing slashes and skips a path already present. The original
// sys.path is saved first and put back at the end so later tests see it unchanged.
TEST(SysPath, KeepsEntriesUnderTheBaseDirectoryInOrder) {
  PyObject* path = PySys_GetObject("path");
  PyRef saved = PyRef::Steal(PyList_GetSlice(path, 0, PyList_Size(path)));
  PyRef entries = PyRef::Steal(Py_BuildValue("[sssssss]", "", ".", "/usr/lib/python3.11",
                                             "/opt/pelk/lib/python3.11/site-packages", "/Opt/Pelk/lib",
                                             "/srv/opt/pelk", "/opt/pelkextra"));
  ASSERT_EQ(PyList_SetSlice(path, 0, PyList_Size(path), entries.get()), 0);
  // Of the seven entries, only the three shown in the expected repr survive this call.
  RestrictSysPath("/opt/pelk");
  AppendSysPaths({"/opt/pelk/extra//", "/opt/pelk/lib/python3.11/site-packages"});
  PyRef repr = PyRef::Steal(PyObject_Repr(path));
  EXPECT_STREQ(PyUnicode_AsUTF8(repr.get()),
               "['/opt/pelk/lib/python3.11/site-packages', '/Opt/Pelk/lib', '/opt/pelkextra', '/opt/pelk/extra']");

  PyList_SetSlice(path, 0, PyList_Size(path), nullptr);
  // With no entries there is nothing to filter, and the call must not fail.
  RestrictSysPath("/opt/pelk");  // an empty list stays empty
  EXPECT_EQ(PyList_Size(path), 0);
  PyList_SetSlice(path, 0, 0, saved.get());
}

// A failed evaluation throws EPythonError whose text is the Python exception's message alone,
// without its type, and the pending error is cleared.
TEST(Engine, ErrorCheckCarriesThePythonErrorText) {
  try {
    EvalInMain("undefined_name_for_test");
    FAIL() << "no failure";
  } catch (const EPythonError& failure) {
    EXPECT_STREQ(failure.what(), "name 'undefined_name_for_test' is not defined");
  }
  EXPECT_FALSE(PyErr_Occurred());
  // A text with no UTF-8 form (a lone surrogate, from a file name) keeps the rest.
  try {
    ExecInMain("raise ValueError('file \\udcff.txt')");
    FAIL() << "no failure";
  } catch (const EPythonError& failure) {
    // The lone surrogate cannot be encoded in UTF-8, so it is written as its escape and the text
    // around it is kept.
    EXPECT_STREQ(failure.what(), "file \\udcff.txt");
  }
  EXPECT_FALSE(PyErr_Occurred());
}

// WithoutInterpreterLock releases the lock for the duration of the work and returns the work's
// result. It takes the lock back afterwards, even when the work throws.
TEST(Gil, ReleasedForTheStepTakenBackByCallbacksAndOnFailure) {
  int seen = WithoutInterpreterLock([] {
    EXPECT_FALSE(PyGILState_Check());
    int value = 0;
    // While the main thread has released the lock, a new thread can take it and run Python code.
    std::thread worker([&] {
      value = WithInterpreterLock([] {
        PyRef number = PyRef::Steal(PyLong_FromLong(7));
        return static_cast<int>(PyLong_AsLong(number.get()));
      });
    });
    worker.join();
    return value;
  });
  EXPECT_EQ(seen, 7);
  EXPECT_TRUE(PyGILState_Check());
  EXPECT_THROW(WithoutInterpreterLock([]() -> int { throw EPelkException("network failed"); }), EPelkException);
  EXPECT_TRUE(PyGILState_Check());
  // A callback on the step's own thread (a curl callback) takes the lock with the thread's own
  // state and gives it back, on failure too; so does one on another thread.
  WithoutInterpreterLock([] {
    // The state saved when the lock was released; WithInterpreterLock on the same thread must take
    // the lock back with that same state rather than create a new one.
    PyThreadState* released = PyGILState_GetThisThreadState();
    EXPECT_EQ(WithInterpreterLock([] { return PyThreadState_Get(); }), released);
    EXPECT_FALSE(PyGILState_Check());
    // A callback that throws still gives the lock back before the exception leaves it.
    EXPECT_THROW(WithInterpreterLock([] { throw EPelkException("callback failed"); }), EPelkException);
    EXPECT_FALSE(PyGILState_Check());
    std::thread worker([] {
      EXPECT_THROW(WithInterpreterLock([] { throw EPelkException("callback failed"); }), EPelkException);
      EXPECT_FALSE(PyGILState_Check());
    });
    worker.join();
  });
  EXPECT_TRUE(PyGILState_Check());
}

// StrListArg accepts a list or tuple of str, and None gives an empty list. StrArg accepts only
// str. The secret readers give the text as UTF-8, and SecretArg of a null pointer (an omitted
// optional argument) is empty.
TEST(StrArgs, ReadStrAndListsOfStrOrRefuseWithTypeError) {
  PyRef texts = testing::Eval("['a', 'é', '']");
  EXPECT_EQ(StrListArg(texts.get(), "names"), (std::vector<std::string>{"a", "\xc3\xa9", ""}));
  EXPECT_EQ(StrListArg(testing::Eval("('x',)").get(), "names"), std::vector<std::string>{"x"});
  EXPECT_TRUE(StrListArg(Py_None, "names").empty());
  EXPECT_EQ(StrArg(testing::Eval("'plain'").get(), "name"), "plain");
  EXPECT_EQ(SecretStrArg(testing::Eval("'pa\u00e9ss'").get(), "password").str(), "pa\xc3\xa9ss");
  EXPECT_EQ(SecretArg("given").str(), "given");
  EXPECT_TRUE(SecretArg(nullptr).empty());  // an omitted "z" argument
  struct Refused {
    const char* expression;
    bool list;
    std::string expected;
  };
  const Refused cases[] = {
      {"'abc'", true, "TypeError: names must be a list of str"},  // a str is not a list of one-letter texts
      {"['a', 1]", true, "TypeError: names must be a list of str"},
      {"{'a': 1}", true, "TypeError: names must be a list of str"},
      {"b'x'", false, "TypeError: name must be a str"},
      {"None", false, "TypeError: name must be a str"},
      {"'\\udc80'", false, "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 0: "
                            "surrogates not allowed"},
  };
  for (const Refused& c : cases) {
    PyRef value = testing::Eval(c.expression);
    // Run under Guarded so the refusal becomes a pending Python error, whose type and text are
    // then compared.
    EXPECT_EQ(Guarded([&]() -> PyObject* {
                if (c.list) StrListArg(value.get(), "names");
                else StrArg(value.get(), "name");
                return NewRef(Py_None);
              }),
              nullptr)
        << c.expression;
    EXPECT_EQ(ErrorTypeAndText(), c.expected);
    // Secret readers take single values only, so the list cases stop here.
    if (c.list) continue;
    // A secret's reader refuses what the plain reader refuses, in the same words.
    EXPECT_EQ(Guarded([&]() -> PyObject* {
                SecretStrArg(value.get(), "name");
                return NewRef(Py_None);
              }),
              nullptr)
        << c.expression;
    EXPECT_EQ(ErrorTypeAndText(), c.expected);
  }
}

// A no-argument method for the built type; it returns a new reference, as a method must.
PyObject* Answer(PyObject*, PyObject*) { return PyLong_FromLong(42); }

// Build must copy the name, doc and method tables into the type. Later calls and reads must not
// depend on memory the builder owned.
TEST(TypeBuilder, TheTypeOwnsItsTablesOnceTheBuilderIsGone) {
  PyRef type = TypeBuilder("tests.Owned", "owned tables", sizeof(PyObject))
                   .Slot(Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew))
                   .Method("answer", Answer, METH_NOARGS, "the answer")
                   .Build();
  // Whatever the builder held is freed and reused by now; the type must not point into it.
  std::vector<std::string> reuse(64, std::string(64, 'x'));
  PyRef instance = PyRef::Steal(PyObject_CallNoArgs(type.get()));
  ASSERT_TRUE(instance);
  // Calling the method goes through the copied method table.
  PyRef answer = PyRef::Steal(PyObject_CallMethod(instance.get(), "answer", nullptr));
  ASSERT_TRUE(answer);
  EXPECT_EQ(PyLong_AsLong(answer.get()), 42);
  // Checks the copied type name.
  EXPECT_EQ(std::string(reinterpret_cast<PyTypeObject*>(type.get())->tp_name), "tests.Owned");
  PyRef doc = PyRef::Steal(PyObject_GetAttrString(type.get(), "__doc__"));
  // Checks the copied doc string.
  EXPECT_STREQ(PyUnicode_AsUTF8(doc.get()), "owned tables");
}

}  // namespace
}  // namespace rz::py
