// GoogleTest entry for the Python layer: one embedded interpreter for the whole binary.
#include <gtest/gtest.h>

#include "host/python.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  Py_InitializeEx(0);
  int result = RUN_ALL_TESTS();
  // The interpreter is left to the process's exit: finalising it here would make every test
  // that keeps a reference in a static fail at teardown instead of at its assertion.
  return result;
}
