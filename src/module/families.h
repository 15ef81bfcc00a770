// The function families of the main module. Each family file (module/<family>_functions.cpp)
// defines its accessor, which returns its entries with their positions in the module's table:
//
//   FunctionFamily JsonFunctions() {
//     static const MainFunction table[] = {
//         {71, py::Positional("pelkjsonloads", PelkJsonLoads, LoadsSignature::Doc())},
//     };
//     return table;
//   }
//
// then declares it here and lists it once in main_module.cpp.
#pragma once

#include "module/function_table.h"

namespace rz::module {

FunctionFamily BaseDirFunctions();
FunctionFamily CryptoFunctions();   // cryptography
FunctionFamily PackageFunctions();
FunctionFamily SigningFunctions();  // signing and certificates
FunctionFamily CaBundleFunctions();
FunctionFamily DownloadFunctions();
FunctionFamily PeerCacheFunctions();
FunctionFamily DJoinFunctions();
FunctionFamily TextFunctions();
FunctionFamily TotpFunctions();
FunctionFamily JsonFunctions();
FunctionFamily LocalServiceFunctions();
FunctionFamily JsonConfigFunctions();
FunctionFamily OidcFunctions();
FunctionFamily SystemFunctions();
FunctionFamily NetworkFunctions();
FunctionFamily PeFunctions();
FunctionFamily KerberosFunctions();
FunctionFamily ExpressionFunctions();  // expressions and regular expressions
FunctionFamily QrFunctions();
FunctionFamily TemplateFunctions();
FunctionFamily SourcesEditorFunctions();  // package-sources editor

}  // namespace rz::module
