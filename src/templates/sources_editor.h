// Opening a package's sources folder in an editor.
#pragma once

#include <string>

namespace rz::templates {

// Starts the editor `editor` asks for on the sources folder and waits for it; returns the command
// line it ran, empty when no editor was found. `editor` is empty (the first known editor on PATH),
// a request name ("code", "vscode", "codium", "vscodium", "nano", "vim", "vi"), or a command line
// "program template" whose rendered template is the program's one argument. The template sees
// pelk_base_dir, pelk_sources_dir, setup_filename and control_filename, unescaped.
std::string EditPackageSources(const std::string& sourcesDir, const std::string& editor);

}  // namespace rz::templates
