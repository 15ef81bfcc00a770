// PyLdapClient.add_computer: a workstation account, with its first password when one is given.
#include "host/args.h"
#include "host/py_converter.h"
#include "host/signature.h"
#include "ldap/attribute_flags.h"
#include "pyldap/pyldap_client_methods.h"

namespace rz::pyldap {
namespace {

// Each method's parser codes, the name its argument errors quote, and its doc string.
using AddComputerSignature = py::NamedSignature<
    "ss|sp",
    "PyLdapClient.add_computer(self, computer_parent_dn : str, computer_name : str,  password : "
    "str = \"\", delete_if_present : bool = False) -> Tuple[bool, str]",
    "Add a new computer in the domain - If password is empty, it isn't set in the attributes\n"
    "Args: computer_parent_dn (str): the container of the new account; computer_name (str): its name, the\n"
    "    account being the name in upper case with \"$\"; password (str): its first password, set only over an\n"
    "    encrypted connection; delete_if_present (bool): replace an account of that name\n"
    "Returns: Tuple[bool, str]: success and, on failure, why (for instance \"Computer is already present\")">;
// Reads two required texts, the parent container and the name, then an optional password and an
// optional boolean; omitted ones keep the defaults set here (empty password, no replacement). It
// returns the client's verdict with whatever text the client left in error, which starts empty.
PyObject* AddComputer(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"computer_parent_dn", "computer_name", "password", "delete_if_present", nullptr};
  const char* parentDN = nullptr;
  const char* name = nullptr;
  const char* password = "";
  int deleteIfPresent = 0;
  py::ParseArgs(args, kwargs, AddComputerSignature::Format(), keywords, &parentDN, &name, &password, &deleteIfPresent);
  std::string error;
  // The account-control flags sent are a set holding only the uacWorkstationTrusted bit, made by
  // shifting a single one to that bit's position.
  const bool added = client.AddComputer(parentDN, name, error, password, deleteIfPresent != 0,
                                        ldap::FlagSet{1} << ldap::uacWorkstationTrusted);
  const py::PyRef success = py::BooleanToPy(added);
  const py::PyRef reason = py::StringToPy(error);
  // PyTuple_Pack takes its own reference to each item, so the tuple stays valid after success and
  // reason go out of scope.
  return py::Checked(PyTuple_Pack(2, success.get(), reason.get()));
}

}  // namespace

// OnOperations fetches the client's operations from self, raising when the instance has no client,
// before the body runs.
const py::MethodEntry kAddComputerMethod =
    ClientMethod("add_computer", &Method<OnOperations<AddComputer>>, AddComputerSignature::Doc());

}  // namespace rz::pyldap
