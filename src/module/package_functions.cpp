// Package signing and zip extraction functions of the main module.

#include "crypto/pelk_signer.h"
#include "host/args.h"
#include "host/py_ref.h"
#include "host/signature.h"
#include "module/main_functions.h"
#include "module/results.h"
#include "packages/package.h"
#include "packages/unzip_files.h"

namespace rz::module {
namespace {

// Allocates the list at its final length, then fills each slot with PyList_SET_ITEM, which steals
// the new str reference. The list stays owned by the PyRef until release(), so an exception thrown
// part-way frees it.
PyObject* StrList(const std::vector<std::string>& texts) {
  py::PyRef list = py::PyRef::Steal(py::Checked(PyList_New(static_cast<Py_ssize_t>(texts.size()))));
  for (size_t i = 0; i < texts.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::StrFromUtf8(texts[i]).release());
  return list.release();
}

using UnzipSignature =
    py::Signature<"s|zOp",
                  "unzip(zipfn: str, target: Optional[str] = None, filenames: List[str] = None, "
                  "extract_with_full_paths: bool = True): List[str]",
                  " Unzip file">;

// target may be None ("z"), so the text passed to UnzipFiles comes from TextArg. filenames is any
// object that StrListArg turns into masks. extract_with_full_paths defaults to true ("p"). The
// names UnzipFiles reports come back as a list of str.
PyObject* Unzip(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"zipfn", "target", "filenames", "extract_with_full_paths", nullptr};
    const char* zipfn = nullptr;
    const char* target = nullptr;
    PyObject* filenames = nullptr;
    int fullPaths = 1;
    py::ParseArgs(args, kwargs, UnzipSignature::Format(), keywords, &zipfn, &target, &filenames, &fullPaths);
    std::vector<std::string> masks = py::StrListArg(filenames, "filenames");
    return StrList(packages::UnzipFiles(zipfn, py::TextArg(target), masks, fullPaths != 0));
  });
}

// The doc string spaces the arrow, the name its errors quote does not.
using SignPackageSignature =
    py::NamedSignature<"ssss|pOO",
                       "sign_package(package_filename,certificate_path,private_key_path,keypassword,"
                       "keep_signature_date,excludes_full,excludes)->str",
                       "sign_package(package_filename,certificate_path,private_key_path,keypassword,"
                       "keep_signature_date,excludes_full,excludes) -> str">;

// The four path and password texts are required; the flag and both exclude lists are optional. The
// package is built empty, then filled from packageFilename's control data. It is signed with a
// signer made from the certificate and key files, and the result goes to Python through StrResult.
PyObject* SignPackage(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"package_filename", "certificate_path", "private_key_path", "keypassword",
                                     "keep_signature_date", "excludes_full", "excludes", nullptr};
    const char *packageFilename = nullptr, *certificatePath = nullptr, *keyPath = nullptr, *password = nullptr;
    int keepSignatureDate = 0;
    PyObject *excludesFull = nullptr, *excludes = nullptr;
    py::ParseArgs(args, kwargs, SignPackageSignature::Format(), keywords, &packageFilename, &certificatePath, &keyPath,
                  &password, &keepSignatureDate, &excludesFull, &excludes);
    // Whole relative paths to leave out, and wildcard masks; None or empty keeps the defaults.
    std::vector<std::string> excludeNames = py::StrListArg(excludesFull, "excludes_full");
    std::vector<std::string> excludeMasks = py::StrListArg(excludes, "excludes");
    packages::PelkPackagePtr package = packages::PelkPackage::Create("", "0", "base");
    package->ReadControlFromPath(packageFilename, false, false);
    std::unique_ptr<crypto::PelkSigner> signer =
        crypto::PelkSignerFromFiles(certificatePath, keyPath, py::SecretArg(password));
    return StrResult(package->SignPackage(*signer, keepSignatureDate != 0, excludeNames, excludeMasks));
  });
}

}  // namespace

// Both functions are registered with keywords. Their doc strings come from the signature types
// above.
const py::MethodEntry kSignPackageEntry = py::WithKeywords("sign_package", SignPackage, SignPackageSignature::Doc());
const py::MethodEntry kUnzipEntry = py::WithKeywords("unzip", Unzip, UnzipSignature::Doc());

}  // namespace rz::module
