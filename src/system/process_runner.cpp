// The one way this library starts another program: posix_spawnp over an argument list.
#include "system/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "common/unique_fd.h"

// The environment handed to every started program is the caller's own, as posix_spawnp receives it
// through this global.
extern char** environ;

namespace rz::system {
namespace {

// A spawn description of the C library, destroyed with its owner.
template <class Description, int (*Init)(Description*), int (*Destroy)(Description*)>
class SpawnDescription {
 public:
  // Init runs in the constructor and Destroy in the destructor, so each description is destroyed
  // on every way out of StartProcess, including the exceptions thrown by Check.
  SpawnDescription() { Init(&description_); }
  ~SpawnDescription() { Destroy(&description_); }
  // Copying is deleted because a copy would destroy the same C library description twice.
  SpawnDescription(const SpawnDescription&) = delete;
  SpawnDescription& operator=(const SpawnDescription&) = delete;
  Description* Get() { return &description_; }

 private:
  Description description_;
};

using SpawnActions = SpawnDescription<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                      posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnDescription<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// While a program runs on the caller's terminal, the keyboard's signals reach both; the caller
// leaves them to the program and takes its own handlers back afterwards.
class KeyboardSignalsIgnored {
 public:
  // Both signals are set to SIG_IGN and their previous actions are saved, so the destructor puts
  // back exactly what was there before, whether handlers or defaults.
  KeyboardSignalsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &savedInterrupt_);
    sigaction(SIGQUIT, &ignore, &savedQuit_);
  }
  ~KeyboardSignalsIgnored() {
    sigaction(SIGINT, &savedInterrupt_, nullptr);
    sigaction(SIGQUIT, &savedQuit_, nullptr);
  }
  KeyboardSignalsIgnored(const KeyboardSignalsIgnored&) = delete;
  KeyboardSignalsIgnored& operator=(const KeyboardSignalsIgnored&) = delete;

 private:
  struct sigaction savedInterrupt_ {};
  struct sigaction savedQuit_ {};
};

// The posix_spawn functions return an error number instead of setting errno, so that number is
// turned into text; zero means success.
void Check(int error, const char* step) {
  if (error != 0) throw EProcessError(std::string("Unable to prepare a process (") + step + "): " + strerror(error));
}

// Returns one descriptor that StartProcess duplicates onto all three standard streams; O_CLOEXEC
// and the later closefrom keep the original out of the program, leaving only its copies on 0, 1
// and 2.
UniqueFd OpenStreams(ProcessStreams streams, const std::string& program) {
  if (streams == ProcessStreams::Null) {
    UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) throw EProcessError(std::string("Unable to open /dev/null: ") + strerror(errno));
    return null;
  }
  // Without a controlling terminal an interactive program would wait for input forever.
  UniqueFd terminal(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal) throw EProcessError(program + " needs a terminal and this process has none");
  return terminal;
}

// The file must be regular and executable for this process, so a directory with its search bit set
// does not match.
bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

pid_t StartProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty() || argv.front().empty()) throw EProcessError("No program to start");
  const std::string& program = argv.front();
  // The streams are opened before anything else, so a missing terminal fails early; the UniqueFd
  // stays alive until after the spawn because the file actions refer to it only by number.
  UniqueFd streams = OpenStreams(options.streams, program);

  SpawnActions actions;
  for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    Check(posix_spawn_file_actions_adddup2(actions.Get(), streams.Get(), target), "streams");
  // File actions run in order, so this close of every descriptor from 3 upward also closes the
  // streams descriptor after it has been duplicated.
  Check(posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1), "descriptors");

  SpawnAttributes attributes;
  sigset_t signals;
  // A full set asks for the default disposition of every signal; the set is then emptied and
  // reused as the mask, so no signal is blocked.
  sigfillset(&signals);
  Check(posix_spawnattr_setsigdefault(attributes.Get(), &signals), "signals");
  sigemptyset(&signals);
  Check(posix_spawnattr_setsigmask(attributes.Get(), &signals), "signal mask");
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  Check(posix_spawnattr_setflags(attributes.Get(), flags), "flags");

  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t pid = 0;
  int error = posix_spawnp(&pid, program.c_str(), actions.Get(), attributes.Get(), arguments.data(), environ);
  // The pid belongs to the caller, who must reap it through WaitForProcess or ReapInBackground.
  if (error != 0) throw EProcessError("Unable to start " + program + ": " + strerror(error));
  return pid;
}

int WaitForProcess(pid_t pid) {
  int status = 0;
  // The wait is retried on EINTR, so a signal that arrives during the wait does not lose the
  // program's status.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw EProcessError(std::string("Unable to wait for a process: ") + strerror(errno));
  }
  return status;
}

void ReapInBackground(pid_t pid) {
  // The detached thread holds only the pid; it ends quietly on any error other than EINTR.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

int RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // Ignored before the start, so that no keystroke falls between start and wait.
  std::optional<KeyboardSignalsIgnored> keyboardSignals;
  // The guard is used only when the program shares the caller's terminal and session. It is
  // destroyed when RunProcess returns, after the wait or when StartProcess throws, and both cases
  // restore the handlers.
  if (options.streams == ProcessStreams::Terminal && !options.newSession) keyboardSignals.emplace();
  return WaitForProcess(StartProcess(argv, options));
}

std::string FindProgramOnPath(std::string_view name) {
  if (name.empty()) return {};
  // A name that contains a slash is checked as a path and is not searched for, just as
  // posix_spawnp does.
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return IsExecutableFile(path) ? path : std::string();
  }
  const char* searchPath = getenv("PATH");
  // The search posix_spawnp makes when PATH is unset.
  std::string folders = searchPath ? searchPath : "/bin:/usr/bin";
  size_t start = 0;
  // The loop uses <= so that a trailing colon yields one more, empty entry, and an empty entry
  // means the current folder; for example, "/usr/bin:" tries "/usr/bin/name" and then "./name".
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    std::string path = (folder.empty() ? std::string(".") : folder) + "/" + std::string(name);
    if (IsExecutableFile(path)) return path;
    start = end + 1;
  }
  return {};
}

}  // namespace rz::system
