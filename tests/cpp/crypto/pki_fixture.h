// The test PKI, made by python3-cryptography (tests/python/pki.py) once per test process, in a
// folder of its own that is removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "crypto/files.h"

namespace rz::testing {

class Pki : public ::testing::Test {
 public:
  static const std::string& Folder();
  static std::string Path(const std::string& name) { return Folder() + "/" + name; }
  static std::string Read(const std::string& name) { return FileToString(Path(name)); }
  static std::string Password() { return Read("password.txt"); }
};

}  // namespace rz::testing
