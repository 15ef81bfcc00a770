// Python data read in place by the template renderer, so that a rendering converts nothing it
// does not use: the rows of a large list are looked up where they are.
#pragma once

#include <array>
#include <string_view>

#include "host/py_ref.h"
#include "host/python.h"
#include "text/mustache.h"

namespace rz::module {

// Reads dicts, lists, tuples, str, int, float, bool and None exactly as the renderer reads their
// variants (PyObjectToVariant); a value a helper receives is converted by it. Reading runs no
// Python code, so nothing can change the data while a rendering walks it.
class PyTemplateData final : public text::MustacheSource {
 public:
  // True when every object in `data` is one this source reads as its variant would: the types
  // above (lists, tuples and dicts of their subclasses too, which convert by the same rule),
  // int within 64 bits, str with a UTF-8 form, dict keys exactly str and not empty, and no
  // nesting that the conversion would refuse as too deep. Other data is converted first.
  static bool CanRead(PyObject* data);

  const void* Member(const void* value, std::string_view name) override;
  bool Truthy(const void* value) override;
  ptrdiff_t ListCount(const void* value) override;
  const void* Item(const void* value, size_t index) override;
  bool Text(const void* value, std::string& scratch, std::string_view& text) override;
  Variant ToVariant(const void* value) override;

 private:
  // The str of a member name, made once per rendering; null for a name no str can spell.
  PyObject* KeyOf(std::string_view name);

  struct KeySlot {
    std::string_view name;
    py::PyRef key;
  };
  static constexpr int kKeySlotBits = 8;
  std::array<KeySlot, size_t{1} << kKeySlotBits> keys_;
};

}  // namespace rz::module
