// Results built straight into Python dicts are the very objects the JSON document of the same
// options converts to: same keys in the same order, same value types, for every layout.
#include "pyldap/pyldap_result_dict.h"

#include <gtest/gtest.h>

#include "host/py_ref.h"
#include "host/python.h"
#include "ldap/protocol/ldap_responses.h"
#include "ldap/results/result_tree.h"
#include "ldap/scripted_exchange.h"

namespace rz::pyldap {
namespace {

// Entries that take every path: nested and flat keys, an entry whose object already holds its
// children, a common name met twice, typed, binary and repeated values.
ldap::LdapResultList Sample() {
  ldap::LdapResultList list;
  ldap::LdapAttributeList& user = list.AddNamed("CN=u1,OU=o2,OU=o1,DC=d1,DC=d2").Attributes();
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
  const ldap::LdapResultOptions layouts[] = {0,
                                       ldap::OptionBit(ldap::roNoDCAtRoot),
                                       ldap::OptionBit(ldap::roObjectNameAtRoot),
                                       ldap::OptionBit(ldap::roObjectNameWithoutDCAtRoot),
                                       ldap::OptionBit(ldap::roCanonicalNameAtRoot),
                                       ldap::OptionBit(ldap::roCommonNameAtRoot)};
  const ldap::LdapResultOptions values[] = {
      0, ldap::OptionBit(ldap::roAllValuesAsArray),
      ldap::OptionBit(ldap::roKnownValuesAsArray) | ldap::OptionBit(ldap::roWithCanonicalName),
      ldap::OptionBit(ldap::roRawValues) | ldap::OptionBit(ldap::roNoObjectName),
      ldap::OptionBit(ldap::roRawBoolean) | ldap::OptionBit(ldap::roRawUac) |
          ldap::OptionBit(ldap::roAllValuesAsArray)};
  for (const ldap::LdapResultOptions layout : layouts) {
    for (const ldap::LdapResultOptions value : values) {
      for (const std::string_view field : {"*", "attributes", ""}) {
        const ldap::LdapResultOptions options = layout | value;
        ldap::LdapResultList list = Sample();
        JsonDoc document = JsonDoc::NewObject();
        ldap::TreeSink<ldap::JsonDocTree> documentSink(document);
        ldap::TreeSink<PyDictTree> dictSink;
        for (ldap::SearchAllSink* sink : {static_cast<ldap::SearchAllSink*>(&documentSink), static_cast<ldap::SearchAllSink*>(&dictSink)}) {
          // Two pages of the same entries: the second meets every object made by the first.
          sink->Append(list, options, field, {});
          sink->Append(list, options, field, {});
          ldap::LdapAttribute completed(list.Item(0).Attributes().Item(2));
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
  ldap::LdapResultList list = Sample();
  ldap::TreeSink<PyDictTree> sink;
  EXPECT_THROW(
      sink.Append(list, ldap::OptionBit(ldap::roObjectNameAtRoot) | ldap::OptionBit(ldap::roCommonNameAtRoot), "*", {}),
      ldap::ELdap);
  EXPECT_EQ(Repr(sink.tree().Take().get()), "{}");
}

int64_t TracedBytes() {
  py::PyRef module = py::PyRef::Steal(PyImport_ImportModule("tracemalloc"));
  py::PyRef traced = py::PyRef::Steal(PyObject_CallMethod(module.get(), "get_traced_memory", nullptr));
  return PyLong_AsLongLong(PyTuple_GET_ITEM(traced.get(), 0));
}

// The count of what search_all's dicts hold, against what Python's own allocator traced.
TEST_F(PyResultDict, HeldBytesAreAtLeastWhatPythonAllocatedForTheDicts) {
  const struct {
    const char* name;
    std::vector<std::string> names;
    std::vector<std::string> values;
  } shapes[] = {
      {"short values", {"cn"}, {"a"}},
      {"several attributes", {"cn", "sn", "mail", "uid", "description"}, {"v", "w"}},
      {"long and non-ASCII values", {"description"}, {std::string(300, 'v'), "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac"}},
  };
  ASSERT_EQ(PyRun_SimpleString("import tracemalloc; tracemalloc.start()"), 0);
  for (const auto& shape : shapes) {
    std::string attributes;
    for (const std::string& name : shape.names) attributes += ldap::Attribute(name, shape.values);
    ldap::LdapResultList page;
    for (int i = 0; i < 3000; ++i)
      ASSERT_TRUE(ldap::DecodeSearchEntry(
          ldap::EntryPayload("cn=e" + std::to_string(i) + ",ou=people,dc=x", attributes), page));
    const ldap::GuidNamer namer;
    const int64_t before = TracedBytes();
    {
      ldap::TreeSink<PyDictTree> sink;
      // search_all's own options: entries under their names, every value in a list.
      sink.Append(page, ldap::OptionBit(ldap::roObjectNameAtRoot) | ldap::OptionBit(ldap::roAllValuesAsArray), "*", "");
      const int64_t traced = TracedBytes() - before;
      ASSERT_TRUE(sink.HeldBytes());
      EXPECT_GE(*sink.HeldBytes(), traced) << shape.name;
      // High, not wild: one-character values are Python's shared singletons, counted all the same.
      EXPECT_LE(*sink.HeldBytes(), traced * 4) << shape.name;
    }
  }
  PyRun_SimpleString("tracemalloc.stop()");
}

}  // namespace
}  // namespace rz::pyldap
