// Runs the host suites inside an embedded interpreter.
#include <gtest/gtest.h>

#include "host/python.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  Py_InitializeEx(0);
  int result = RUN_ALL_TESTS();
  if (Py_FinalizeEx() < 0) result = 1;
  return result;
}
