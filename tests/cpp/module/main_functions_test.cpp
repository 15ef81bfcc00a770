// The main module's function table. Linking it here also makes an entry that is declared and
// listed but never defined fail the build, not the import.
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "module/main_functions.h"

namespace rz::module {
namespace {

// Two entries under one name (an entry listed twice among them) would leave one function
// unreachable from Python, or add one twice.
TEST(MainFunctions, EachNameIsTakenOnce) {
  std::set<std::string_view> names;
  for (const py::MethodEntry* entry : kMainFunctions)
    EXPECT_TRUE(names.insert(entry->name).second) << entry->name << " is listed twice";
}

}  // namespace
}  // namespace rz::module
