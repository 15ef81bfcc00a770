// The text of a value of one of the system's types, for logs.
#pragma once

#include <string>
#include <string_view>

namespace rz::module {

// Clears `text`, then appends the text of the value at `value` by its type name. `value` is the
// address of the variable that holds the value: for a reference type (an interface, a class, a
// PPyObject) the variable that holds the reference, and for "TDocVariantData" the document
// itself. The names and their C++ variables:
//   "IPelkPackage" PelkPackagePtr, "TPelkPackage" PelkPackage*: the package's attributes as JSON;
//   "PPyObject" PyObject*: its repr; "IPythonClass" PythonClassPtr: the wrapped object's repr;
//   "IX509Certificate" X509CertificatePtr, "IX509Store" X509StorePtr: their debug JSON;
//   "ISuperObject" SuperObjectPtr: its JSON; "TDocVariantData" JsonDoc, "PDocVariantData"
//   JsonDoc*: the document's JSON; "IPelkSession" PelkSessionPtr: its debug document;
//   "TStringList" StringArray*: the lines, each followed by a line break.
// A missing value (no address, or a variable that holds no reference) gives "Nil (<type name>)".
// The other types have no text form here: a failure while building the text, as any other,
// leaves "ERROR: " and its message.
void TypedValueToText(const void* value, std::string_view typeName, std::string& text);

// The text of a missing untyped value, computed once when the module loads.
const std::string& NilPointerText();

}  // namespace rz::module
