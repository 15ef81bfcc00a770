// The version text of the running program, as the default user agent carries it.
#pragma once

#include <string>

namespace rz {

// Linux executables carry no version resource, so the running program (the Python interpreter
// that imports us) has no version numbers to report: the text is empty.
inline std::string ProgramVersionText() { return std::string(); }

}  // namespace rz
