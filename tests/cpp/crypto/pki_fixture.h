// The test PKI, made by python3-cryptography (tests/python/pki.py) and shared by the test
// processes of one build for an hour; each process also gets a scratch folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "common/secret_text.h"

namespace rz::testing {

class Pki : public ::testing::Test {
 public:
  static const std::string& Folder();
  static std::string Path(const std::string& name) { return Folder() + "/" + name; }
  static std::string Read(const std::string& name) { return FileToString(Path(name)); }
  static SecretText Password() { return SecretText(Read("password.txt")); }
  // A folder for files a test writes, removed when the process ends.
  static std::string Scratch(const std::string& name);
};

}  // namespace rz::testing
