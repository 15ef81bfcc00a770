// A command-line driver of the repository client for tests that need other processes or
// other accounts: "password <ini> <section>" prints the client password the section holds;
// "update <cache root> <url>" updates the index and prints the result and the message.
#include <cstdio>
#include <exception>
#include <string>

#include "packages/repo.h"

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "password" && argc == 4) {
      auto repo = rz::packages::PelkRepo::Create("", false);
      repo->LoadConfigFromIni(argv[2], argv[3], false);
      std::printf("%s\n", repo->GetClientPassword().data());
      return 0;
    }
    if (command == "update" && argc == 4) {
      auto repo = rz::packages::PelkRepo::Create(argv[3], false);
      repo->SetLocalRootPath(argv[2]);
      std::string message;
      bool updated = repo->Update(false, &message);
      std::printf("%d %s\n", updated ? 1 : 0, message.c_str());
      return updated ? 0 : 3;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: rz_repo_tool password <ini> <section> | update <root> <url>\n");
  return 2;
}
