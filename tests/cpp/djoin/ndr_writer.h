// Blobs made by the test-side NDR writer (tests/python/djoin_ndr.py), run with Debian's Python.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace rz::test {

// The bytes that the Python expression `expression` (bytes, over the module imported as d) gives.
inline std::string WriterBytes(const std::string& expression) {
  std::string command = "/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" RZ_SOURCE_DIR
                        "/tests/python'); import djoin_ndr as d; sys.stdout.write((" +
                        expression + ").hex())\"";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string hex;
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe.get())) hex.append(buffer, got);
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_FALSE(bytes.empty()) << expression;
  return bytes;
}

}  // namespace rz::test
