// Expressions and regular expressions of the main module: evaluate, re_find, re_match.
#include <algorithm>

#include "host/args.h"
#include "host/py_convert.h"
#include "host/py_datetime.h"
#include "host/py_ref.h"
#include "host/signature.h"
#include "module/error_prefix.h"
#include "module/main_functions.h"
#include "module/results.h"
#include "text/expression.h"
#include "text/regex.h"

namespace rz::module {
namespace {

using py::ParseArgs;

// Shared by all three functions, so a pattern that fails to compile in re_find or re_match is also
// reported as "Error evaluating expression: " followed by the engine's message.
constexpr const char* kErrorPrefix = "Error evaluating expression: ";
// Callers have always received at most this many groups after the whole match.
constexpr size_t kMaxGroups = 89;

using EvaluateSignature =
    py::Signature<"s|O", "evaluate(expression:str, vars:dict=None)->Any[None,int,str,bool,float]">;
using ReFindSignature = py::Signature<"ss", "re_find(pattern:str, astring:str)->List[str]">;
using ReMatchSignature = py::Signature<"ss", "re_match(pattern:str, astring:str)->bool">;

// The value of a free name of the expression, looked up in the caller's dict; kinds other than
// the language's own become the text "<error>".
std::optional<text::ExprValue> VariableFromPy(PyObject* vars, std::string_view name) {
  // Without a dict every free name is unknown: the lookup answers nullopt and the evaluator
  // decides what an unknown name means.
  if (!vars || !PyDict_Check(vars)) return std::nullopt;
  py::PyRef key = py::StrFromUtf8(name);
  // The returned value is borrowed and null both for a missing key and for a failed lookup, such
  // as an unhashable key; PyErr_Occurred tells the two apart.
  PyObject* value = PyDict_GetItemWithError(vars, key.get());
  if (!value) {
    if (PyErr_Occurred()) throw py::EPythonErrorAlreadySet();
    return std::nullopt;
  }
  // The order of checks matters: bool is a subclass of int in Python, so True must be caught
  // before PyLong_Check or it would arrive as the integer 1.
  if (PyFloat_Check(value)) return PyFloat_AsDouble(value);
  if (PyBool_Check(value)) return value == Py_True;
  if (PyLong_Check(value)) {
    long long integer = PyLong_AsLongLong(value);
    // -1 is also a real value, so only a pending error, for example the overflow of 2**63, marks a
    // failure here.
    if (integer == -1 && PyErr_Occurred()) throw py::EPythonErrorAlreadySet();
    return static_cast<int64_t>(integer);
  }
  if (PyUnicode_Check(value)) return py::Utf8Of(value);
  if (PyBytes_Check(value)) return std::string(PyBytes_AS_STRING(value));  // up to the first zero byte
  return std::string("<error>");
}

// Each case index must follow the order of the alternatives in text::ExprValue, because std::get
// throws when the held alternative differs; dates become a nine-tuple built from their day count.
PyObject* ValueToPy(const text::ExprValue& value) {
  switch (value.index()) {
    case 0: return BoolResult(std::get<bool>(value));
    case 1: return py::Checked(PyLong_FromLongLong(std::get<int64_t>(value)));
    case 2: return py::Checked(PyFloat_FromDouble(std::get<double>(value)));
    case 3: return py::DateTimeToNineTuple(std::get<text::ExprDate>(value).days).release();
    default: return StrResult(std::get<std::string>(value));
  }
}

PyObject* Evaluate(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"expression", "vars", nullptr};
    const char* text = nullptr;
    PyObject* vars = nullptr;
    ParseArgs(args, kwargs, EvaluateSignature::Format(), keywords, &text, &vars);
    // A Python error raised during a lookup, or any engine failure, comes back as Exception
    // carrying this prefix; nesting that is too deep becomes RecursionError, and a pending
    // SystemExit passes through unchanged.
    text::ExprValue value = WithErrorPrefix(kErrorPrefix, [&] {
      return text::EvaluateExpression(text, [vars](std::string_view name) { return VariableFromPy(vars, name); });
    });
    return ValueToPy(value);
  });
}

// Python's str arrives as UTF-8, so the engine works on characters, never on half of one.
text::Regex CompilePattern(const char* pattern) { return text::Regex(pattern, text::Regex::kUtf); }

PyObject* ReFind(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"pattern", "astring", nullptr};
    const char *pattern = nullptr, *text = nullptr;
    ParseArgs(args, kwargs, ReFindSignature::Format(), keywords, &pattern, &text);
    // Compiling and searching run in one guarded lambda, so a bad pattern and a failed search both
    // get the prefix; an empty optional means no match and gives None.
    auto match = WithErrorPrefix(kErrorPrefix, [&] { return CompilePattern(pattern).Find(text); });
    if (!match) return NoneResult();
    // Index 0 is the whole match, so at most kMaxGroups + 1 entries are returned; a match with 100
    // groups, for example, yields 90 strings.
    size_t count = std::min(match->groups.size(), kMaxGroups + 1);
    auto list = py::PyRef::Steal(py::Checked(PyList_New(static_cast<Py_ssize_t>(count))));
    for (size_t i = 0; i < count; ++i) {
      // A group that took no part in the match becomes an empty string, so the list length does
      // not depend on which optional groups matched.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), StrResult(match->groups[i].value_or("")));
    }
    return list.release();
  });
}

PyObject* ReMatch(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"pattern", "astring", nullptr};
    const char *pattern = nullptr, *text = nullptr;
    ParseArgs(args, kwargs, ReMatchSignature::Format(), keywords, &pattern, &text);
    // A bool is returned whether or not anything matched; only a compile or engine failure raises,
    // and it carries the shared prefix.
    return BoolResult(WithErrorPrefix(kErrorPrefix, [&] { return CompilePattern(pattern).Matches(text); }));
  });
}

}  // namespace

const py::MethodEntry kEvaluateEntry = py::WithKeywords("evaluate", Evaluate, EvaluateSignature::Doc());
const py::MethodEntry kReFindEntry = py::WithKeywords("re_find", ReFind, ReFindSignature::Doc());
const py::MethodEntry kReMatchEntry = py::WithKeywords("re_match", ReMatch, ReMatchSignature::Doc());

}  // namespace rz::module
