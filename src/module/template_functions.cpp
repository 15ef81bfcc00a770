// Template files and Mustache rendering of the main module.
#include <string>
#include <vector>

#include "common/values/variant.h"
#include "host/args.h"
#include "host/py_convert.h"
#include "host/py_converter.h"
#include "host/signature.h"
#include "module/error_prefix.h"
#include "module/main_functions.h"
#include "module/results.h"
#include "module/template_py_data.h"
#include "templates/template_files.h"

namespace rz::module {
namespace {

using py::ParseArgs;

using FileNamesSignature =
    py::Signature<"O|zzp", "get_template_filenames(base_template_names:List[str], application_name:str=None, "
                           "subdir: str=None, only_existing:bool=False) -> List[str]">;
using RenderSignature = py::Signature<"sO|bz", "render_mustache(template:str, data:dict, escape_for_html:bool=True, "
                                               "application_name:str=None)->str">;

PyObject* GetTemplateFilenames(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"base_template_names", "application_name", "subdir", "only_existing", nullptr};
    PyObject* names = nullptr;
    const char *appName = nullptr, *subDir = nullptr;
    int onlyExisting = 0;
    ParseArgs(args, kwargs, FileNamesSignature::Format(), keywords, &names, &appName, &subDir, &onlyExisting);
    // A list supplies one name per item. Any other object, a tuple included, becomes a single name
    // through ObjectText.
    std::vector<std::string> baseNames =
        PyList_Check(names) ? py::RawUtf8ArrayFromPy(names) : std::vector<std::string>{py::ObjectText(names)};
    std::vector<std::string> candidates;
    // Every name passes through PathArg before any lookup.
    for (std::string& name : baseNames) name = py::PathArg(std::move(name));
    // Candidates accumulate across all names in order, so the list can hold several paths per
    // name.
    for (const std::string& name : baseNames)
      templates::FindTemplateFile(name, py::TextArg(appName), py::TextArg(subDir), &candidates, false,
                                  onlyExisting != 0);
    auto list = py::PyRef::Steal(py::Checked(PyList_New(static_cast<Py_ssize_t>(candidates.size()))));
    for (size_t i = 0; i < candidates.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), StrResult(candidates[i]));
    return list.release();
  });
}

// The rendered text of the thread's renderings, kept between calls while it is small: a page
// written into fresh memory pays a page fault every few kilobytes.
constexpr size_t kKeptBufferBytes = size_t{4} << 20;

std::string& RenderBuffer() {
  // The buffer is thread_local, so renderings on different threads never share it.
  thread_local std::string buffer;
  return buffer;
}

// The buffer for one call: empty at the start, let go of at the end when it grew large.
struct ReusedBuffer {
  // clear() empties the text but keeps its capacity for reuse.
  explicit ReusedBuffer(std::string& buffer) : text(buffer) { text.clear(); }
  ~ReusedBuffer() {
    // Above 4 MiB (4 << 20 = 4194304 bytes) the capacity is released by swapping with an empty
    // string. Smaller buffers are kept for the next call.
    if (text.capacity() > kKeptBufferBytes) std::string().swap(text);
  }
  ReusedBuffer(const ReusedBuffer&) = delete;
  ReusedBuffer& operator=(const ReusedBuffer&) = delete;
  std::string& text;
};

PyObject* RenderMustacheFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"template", "data", "escape_for_html", "application_name", nullptr};
    const char *templateText = nullptr, *appName = nullptr;
    PyObject* data = nullptr;
    unsigned char escape = 1;
    ParseArgs(args, kwargs, RenderSignature::Format(), keywords, &templateText, &data, &escape, &appName);
    ReusedBuffer rendered(RenderBuffer());
    // Any error raised while rendering gets "Error rendering mustache:" in front of its message.
    WithErrorPrefix("Error rendering mustache:", [&] {
      // Data that PyTemplateData can read is rendered straight into the reused buffer. Any other
      // data is first converted to a Variant and rendered into a new string.
      if (PyTemplateData::CanRead(data)) {
        PyTemplateData source;
        templates::RenderMustacheInto(rendered.text, templateText, source, data, escape != 0, py::TextArg(appName));
      } else {
        rendered.text =
            templates::RenderMustache(templateText, py::PyObjectToVariant(data), escape != 0, py::TextArg(appName));
      }
    });
    // The Python str is built before ReusedBuffer's destructor runs, because that destructor may
    // free the text.
    return StrResult(rendered.text);
  });
}

}  // namespace

const py::MethodEntry kGetTemplateFilenamesEntry =
    py::WithKeywords("get_template_filenames", GetTemplateFilenames, FileNamesSignature::Doc());
const py::MethodEntry kRenderMustacheEntry =
    py::WithKeywords("render_mustache", RenderMustacheFunction, RenderSignature::Doc());

}  // namespace rz::module
