// Starting other programs: an argument list handed to the program as it is (never through a
// shell), nothing of the caller's leaking into it but its environment.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"

namespace rz::system {

class EProcessError : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// Where the three standard streams of a started program go.
enum class ProcessStreams {
  // /dev/null: a program that writes or forks cannot block on, or keep open, a pipe of ours.
  Null,
  // The caller's controlling terminal (/dev/tty), for programs a user works in.
  Terminal,
};

struct ProcessOptions {
  ProcessStreams streams = ProcessStreams::Null;
  // A session of its own: no controlling terminal, and no Ctrl-C or hang-up from the caller's.
  bool newSession = false;
};

// Starts argv[0], looked up on PATH, with argv as its arguments. In the program every descriptor
// from 3 up is closed, every signal has its default disposition and none is blocked (an ignored
// SIGPIPE of the interpreter would otherwise carry over). Raises EProcessError when the program
// cannot be started, or when it needs a terminal and the caller has none.
pid_t StartProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// Waits for the end of a started program; its wait status.
int WaitForProcess(pid_t pid);

// Reaps the program when it ends, on a thread of its own, so that no zombie stays behind.
void ReapInBackground(pid_t pid);

// Starts the program and waits for its end; its wait status. A program on the caller's terminal
// gets the keyboard's SIGINT and SIGQUIT alone: the caller ignores them meanwhile, as system(3) does.
int RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// The path of the executable file `name` would start from PATH; empty when there is none.
std::string FindProgramOnPath(std::string_view name);

}  // namespace rz::system
