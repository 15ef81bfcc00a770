// The known editors, the custom command line and how each kind of editor is run.
#include "templates/sources_editor.h"

#include <sys/wait.h>

#include <array>
#include <string_view>
#include <vector>

#include "common/base_dir.h"
#include "common/log/log.h"
#include "common/paths.h"
#include "common/text/ascii.h"
#include "common/text/text_shape.h"
#include "common/values/json_doc.h"
#include "system/process_runner.h"
#include "templates/template_files.h"

namespace rz::templates {
namespace {

struct KnownEditor {
  const char* program;
  std::array<const char*, 2> requestNames;
  // Runs in the terminal it is started from rather than in a window of its own.
  bool inTerminal;
};

// In the order they are tried.
constexpr KnownEditor kKnownEditors[] = {
    {"code", {"code", "vscode"}, false}, {"codium", {"codium", "vscodium"}, false}, {"nano", {"nano", ""}, true},
    {"vim", {"vim", ""}, true},          {"vi", {"vi", ""}, true},
};

bool Requests(const KnownEditor& known, std::string_view editor) {
  for (std::string_view name : known.requestNames)
    if (!name.empty() && name == editor) return true;
  return false;
}

bool IsRequestName(std::string_view editor) {
  for (const KnownEditor& known : kKnownEditors)
    if (Requests(known, editor)) return true;
  return false;
}

// A program named like a terminal editor works in the caller's terminal, wherever it lives.
bool RunsInTerminal(std::string_view program) {
  std::string_view name = program.substr(program.rfind('/') + 1);
  for (const KnownEditor& known : kKnownEditors)
    if (known.inTerminal && name == known.program) return true;
  return false;
}

Variant TemplateContext(const std::string& sourcesDir) {
  JsonDoc context = JsonDoc::NewObject();
  context.AddMember("pelk_base_dir", Variant::Text(GetBaseDir()));
  context.AddMember("pelk_sources_dir", Variant::Text(sourcesDir));
  context.AddMember("setup_filename", Variant::Text(MakePath({sourcesDir, "setup.py"})));
  context.AddMember("control_filename", Variant::Text(MakePath({sourcesDir, "PELK", "control"})));
  return Variant::Document(std::move(context));
}

std::vector<std::string> KnownEditorCommand(const std::string& editor, const std::string& sourcesDir) {
  for (const KnownEditor& known : kKnownEditors) {
    if (!editor.empty() && !Requests(known, editor)) continue;
    if (!system::FindProgramOnPath(known.program).empty()) return {known.program, sourcesDir, MakePath({sourcesDir, "setup.py"})};
  }
  return {};
}

std::vector<std::string> CustomEditorCommand(const std::string& editor, const std::string& sourcesDir) {
  size_t blank = editor.find(' ');
  // A bare program opens the folder as a known editor does.
  if (blank == std::string::npos) return {editor, sourcesDir, MakePath({sourcesDir, "setup.py"})};
  std::string argument = RenderMustacheText(editor.substr(blank + 1), TemplateContext(sourcesDir), "");
  return {editor.substr(0, blank), std::string(TrimAscii(argument, TrimSet::BlanksAndControls))};
}

}  // namespace

std::string EditPackageSources(const std::string& sourcesDir, const std::string& editor) {
  std::vector<std::string> command = editor.empty() || IsRequestName(editor) ? KnownEditorCommand(editor, sourcesDir)
                                                                             : CustomEditorCommand(editor, sourcesDir);
  if (command.empty()) return {};
  // A terminal editor takes over the caller's terminal until the user quits it; a window editor
  // gets a session of its own, so that it outlives the caller's terminal, and nothing to write to
  // that a process it leaves behind could hold open.
  system::ProcessOptions options;
  if (RunsInTerminal(command.front()))
    options.streams = system::ProcessStreams::Terminal;
  else
    options.newSession = true;
  int status = system::RunProcess(command, options);
  // What the editor says about its own end is for the user who saw it; the call only logs it.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    Log(LogLevel::Warning, "The editor " + command.front() + " ended with exit code " + std::to_string(WEXITSTATUS(status)));
  else if (WIFSIGNALED(status))
    Log(LogLevel::Warning, "The editor " + command.front() + " was ended by signal " + std::to_string(WTERMSIG(status)));
  return JoinTexts(command, " ");
}

}  // namespace rz::templates
