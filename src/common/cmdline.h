// Options of the host process's command line ("--name=value", "/name=value", "-xvalue", "-x value").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rz {

// The host process's arguments, without the program name.
std::vector<std::string> ProcessArguments();

// The value of an option: the long form "--LongName=value" or "/LongName=value", else the short
// form "-S" followed by its value or by the next argument. Default when absent.
std::string GetCmdParam(std::string_view longName, std::string_view shortName, std::string_view defaultValue);
std::string GetCmdParam(const std::vector<std::string>& arguments, std::string_view longName,
                        std::string_view shortName, std::string_view defaultValue);

}  // namespace rz
