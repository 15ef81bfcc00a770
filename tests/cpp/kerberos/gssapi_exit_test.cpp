// The GSSAPI binding at process exit: a thread still negotiating while the process exits keeps
// calling through the functions it was handed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kerberos/gssapi_functions.h"

namespace rz::kerberos {
namespace {

const gss::Functions* held = nullptr;
gss::Functions saved;

// Runs after the destructors of every static made after it was registered, as the work of a
// thread still running at exit would.
void ExitIfFunctionsChanged() {
  if (held->importName != saved.importName || held->releaseName != saved.releaseName ||
      held->initSecContext != saved.initSecContext)
    std::_Exit(3);
}

// Run in a fresh process, so that the library is first loaded there after the check was
// registered: its functions must still be there for the check.
TEST(GssapiExit, LoadedFunctionsOutliveExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(ExitIfFunctionsChanged);
        held = &gss::Library();
        saved = *held;
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rz::kerberos
