// Expressions and regular expressions of the main module: evaluate, re_find, re_match.
#include <algorithm>

#include "common/regex.h"
#include "host/args.h"
#include "host/py_ref.h"
#include "host/signature.h"
#include "module/error_prefix.h"
#include "module/families.h"
#include "module/results.h"

namespace rz::module {
namespace {

using py::ParseArgs;

constexpr const char* kErrorPrefix = "Error evaluating expression: ";
// Callers have always received at most this many groups after the whole match.
constexpr size_t kMaxGroups = 89;

using ReFindSignature = py::Signature<"ss", "re_find(pattern:str, astring:str)->List[str]">;
using ReMatchSignature = py::Signature<"ss", "re_match(pattern:str, astring:str)->bool">;

// Python's str arrives as UTF-8, so the engine works on characters, never on half of one.
Regex CompilePattern(const char* pattern) { return Regex(pattern, Regex::kUtf); }

PyObject* ReFind(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"pattern", "astring", nullptr};
    const char *pattern = nullptr, *text = nullptr;
    ParseArgs(args, kwargs, ReFindSignature::Format(), keywords, &pattern, &text);
    auto match = WithErrorPrefix(kErrorPrefix, [&] { return CompilePattern(pattern).Find(text); });
    if (!match) return NoneResult();
    size_t count = std::min(match->groups.size(), kMaxGroups + 1);
    auto list = py::PyRef::Steal(py::Checked(PyList_New(static_cast<Py_ssize_t>(count))));
    for (size_t i = 0; i < count; ++i) {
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
    return BoolResult(WithErrorPrefix(kErrorPrefix, [&] { return CompilePattern(pattern).Matches(text); }));
  });
}

}  // namespace

FunctionFamily ExpressionFunctions() {
  static const MainFunction table[] = {
      {79, py::WithKeywords("re_find", ReFind, ReFindSignature::Doc())},
      {80, py::WithKeywords("re_match", ReMatch, ReMatchSignature::Doc())},
  };
  return table;
}

}  // namespace rz::module
