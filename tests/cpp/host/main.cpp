// GoogleTest entry for the Python layer: one embedded interpreter for the whole binary.
#include <gtest/gtest.h>

#include "host/py_datetime.h"
#include "host/python.h"

// The interpreter keeps some of its own memory until the process ends (interned strings, static
// types); under LeakSanitizer those blocks, all allocated inside libpython, are not ours to
// report. Our own Python references are checked by the reference-count checks of every row.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  Py_InitializeEx(0);
  rz::py::ImportDateTimeTypes();  // as the module's start-up does
  int result = RUN_ALL_TESTS();
  // The interpreter is left to the process's exit: finalising it here would make every test
  // that keeps a reference in a static fail at teardown instead of at its assertion.
  return result;
}
