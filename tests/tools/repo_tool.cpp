// A command-line driver of the repository client for tests that need other processes or
// other accounts: "password <ini> <section>" prints the client password the section holds.
#include <cstdio>
#include <exception>
#include <string>

#include "packages/repo.h"

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "password" && argc == 4) {
      auto repo = rz::PelkRepo::Create("", false);
      repo->LoadConfigFromIni(argv[2], argv[3], false);
      std::printf("%s\n", repo->GetClientPassword().c_str());
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: rz_repo_tool password <ini> <section>\n");
  return 2;
}
