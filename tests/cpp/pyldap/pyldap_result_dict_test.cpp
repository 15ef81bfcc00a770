// Results built straight into Python dicts are the very objects the JSON document of the same
// options converts to: same keys in the same order, same value types, for every layout.
#include "pyldap/pyldap_result_dict.h"

#include <gtest/gtest.h>

#include "host/python.h"
#include "ldap/result_tree.h"

namespace rz::ldap {
namespace {

// Entries that take every path: nested and flat keys, an entry whose object already holds its
// children, a common name met twice, typed, binary and repeated values.
LdapResultList Sample() {
  LdapResultList list;
  LdapAttributeList& user = list.AddNamed("CN=u1,OU=o2,OU=o1,DC=d1,DC=d2").Attributes();
  user.AddValue("cn", "u1");
  user.AddValue("userAccountControl", "512");
  user.AddValue("description", "first");
  user.AddValue("description", "second");
  user.AddValue("employeeNumber", "42");
  user.AddValue("flag", "TRUE");
  user.AddValue("photo", std::string_view("\xFF\x01", 2));
  user.AddValue("zeroAtEnd", std::string_view("ab\0", 3));
  user.AddValue("zeroInside", std::string_view("a\0b", 3));
  user.AddValue("whenCreated", "20240102030405.0Z");
  user.AddValue("objectName", "an attribute of that name");
  user.Add("empty");
  list.AddNamed("CN=u2,DC=d1,DC=d2").Attributes().AddValue("cn", "u2");
  list.AddNamed("DC=d1,DC=d2").Attributes().AddValue("dc", "d1");
  list.AddNamed("CN=u1,OU=other,DC=d1,DC=d2").Attributes().AddValue("cn", "u1 again");
  list.AddNamed("");  // no name: skipped
  return list;
}

std::string Repr(PyObject* object) {
  const py::PyRef text = py::PyRef::Steal(PyObject_Repr(object));
  if (!text) {
    PyErr_Print();
    return "<no repr>";
  }
  return PyUnicode_AsUTF8(text.get());
}

class PyResultDict : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
};

TEST_F(PyResultDict, MatchesTheDocumentOfTheSameOptions) {
  const LdapResultOptions layouts[] = {0,
                                       OptionBit(roNoDCAtRoot),
                                       OptionBit(roObjectNameAtRoot),
                                       OptionBit(roObjectNameWithoutDCAtRoot),
                                       OptionBit(roCanonicalNameAtRoot),
                                       OptionBit(roCommonNameAtRoot)};
  const LdapResultOptions values[] = {0,
                                      OptionBit(roAllValuesAsArray),
                                      OptionBit(roKnownValuesAsArray) | OptionBit(roWithCanonicalName),
                                      OptionBit(roRawValues) | OptionBit(roNoObjectName),
                                      OptionBit(roRawBoolean) | OptionBit(roRawUac) | OptionBit(roAllValuesAsArray)};
  for (const LdapResultOptions layout : layouts) {
    for (const LdapResultOptions value : values) {
      for (const std::string_view field : {"*", "attributes", ""}) {
        const LdapResultOptions options = layout | value;
        LdapResultList list = Sample();
        JsonDoc document = JsonDoc::NewObject();
        TreeSink<JsonDocTree> documentSink(document);
        TreeSink<PyDictTree> dictSink;
        for (SearchAllSink* sink : {static_cast<SearchAllSink*>(&documentSink), static_cast<SearchAllSink*>(&dictSink)}) {
          // Two pages of the same entries: the second meets every object made by the first.
          sink->Append(list, options, field, {});
          sink->Append(list, options, field, {});
          LdapAttribute completed(list.Item(0).Attributes().Item(2));
          completed.Add("third");
          sink->PutCompleted(list.Item(0), completed, options, field, {});
          sink->SortByName();
        }
        const py::PyRef expected = py::DocVariantToPyObject(&document, true);
        const py::PyRef built = dictSink.tree().Take();
        ASSERT_EQ(Repr(built.get()), Repr(expected.get())) << "options " << options << ", field \"" << field << '"';
      }
    }
  }
}

TEST_F(PyResultDict, RefusesExclusiveOptionsBeforeBuilding) {
  LdapResultList list = Sample();
  TreeSink<PyDictTree> sink;
  EXPECT_THROW(sink.Append(list, OptionBit(roObjectNameAtRoot) | OptionBit(roCommonNameAtRoot), "*", {}), ELdap);
  EXPECT_EQ(Repr(sink.tree().Take().get()), "{}");
}

}  // namespace
}  // namespace rz::ldap
