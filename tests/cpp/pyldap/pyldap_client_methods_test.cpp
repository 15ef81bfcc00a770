// The method table of PyLdapClient.
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "pyldap/pyldap_client.h"

namespace rz::pyldap {
namespace {

// Two entries under one name (an entry listed twice among them) would leave one method
// unreachable from Python, or add one twice.
TEST(PyLdapClientMethods, EachNameIsTakenOnce) {
  std::set<std::string_view> names;
  for (const py::MethodEntry* entry : PyLdapClientMethods())
    EXPECT_TRUE(names.insert(entry->name).second) << entry->name << " is listed twice";
}

}  // namespace
}  // namespace rz::pyldap
