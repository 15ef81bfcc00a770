// Package signing and zip extraction functions of the main module.

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/c_locale.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/zip_extract.h"
#include "crypto/certificate_chain.h"
#include "crypto/pelk_signer.h"
#include "crypto/x509_certificate.h"
#include "host/args.h"
#include "host/py_ref.h"
#include "host/signature.h"
#include "module/families.h"
#include "module/results.h"
#include "packages/package.h"

namespace rz::module {
namespace {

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

PyObject* Unzip(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"zipfn", "target", "filenames", "extract_with_full_paths", nullptr};
    const char* zipfn = nullptr;
    const char* target = nullptr;
    PyObject* filenames = nullptr;
    int fullPaths = 1;
    py::ParseArgs(args, kwargs, UnzipSignature::Format(), keywords, &zipfn, &target, &filenames, &fullPaths);
    std::string zipFile = zipfn;
    std::vector<std::string> masks = py::StrListArg(filenames, "filenames");
    if (!FileExists(zipFile)) throw EPelkException("Zip file " + zipFile + " does not exist.");

    // The destination as given, not expanded; without one, the current folder.
    std::string destination;
    if (target && *target) {
      destination = MakePath({target}, true);
      std::error_code error;
      std::filesystem::create_directories(destination, error);
      if (error || !DirectoryExists(destination))
        throw EPelkException("EnsureDirectoryExists(" + destination + ") failed as " +
                             (error ? error.message() : std::string(std::strerror(ENOTDIR))));
    }

    ZipExtractOptions options;
    options.junkPaths = !fullPaths;
    if (!masks.empty()) {
      options.filter = [&masks](const std::string& name) {
        for (const std::string& mask : masks)
          if (MaskMatches(mask, name, FNM_CASEFOLD | FNM_NOESCAPE)) return true;
        return false;
      };
    }
    std::vector<std::string> written;
    try {
      written = ExtractZip(zipFile, destination.empty() ? "." : destination, options);
    } catch (const EZipEntryError& failure) {
      throw EPelkException("Failed to Unzip " + zipFile + " to dir " + destination + ". Error on file " +
                           failure.Entry());
    }
    std::vector<std::string> files;
    for (const std::string& name : written)
      if (name.empty() || name.back() != '/') files.push_back(destination + name);
    return StrList(files);
  });
}

// The chain of a certificate file: PEM blocks, or else PKCS#12 opened with the password; a
// missing file gives no chain.
crypto::X509CertificatesChain LoadCertificateChainFile(const std::string& fileName, const SecretText& password) {
  if (!FileExists(fileName)) return {};
  std::string content = FileToString(fileName, kConfigFileReadLimit);
  size_t begin = content.find("-----BEGIN");
  if (begin != std::string::npos && content.find("-----END", begin) != std::string::npos)
    return crypto::LoadCertificatesFromPem(content);
  return crypto::LoadCertificatesFromPkcs12(content, password);
}

// The first PEM block of a text, as it stands.
std::string FirstPemBlock(const std::string& text) {
  size_t begin = text.find("-----BEGIN");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find("-----END", begin);
  if (end == std::string::npos) return std::string();
  end = text.find("-----", end + 8);
  if (end == std::string::npos) return std::string();
  end += 5;
  while (end < text.size() && (text[end] == '\r' || text[end] == '\n')) ++end;
  return text.substr(begin, end - begin);
}

std::unique_ptr<crypto::PelkSigner> CreateSignerFromFiles(const std::string& certificatePath,
                                                          const std::string& keyPath, const SecretText& password) {
  std::string keyText = FileToString(keyPath, kKeyFileReadLimit);
  if (keyPath != certificatePath) keyText = FirstPemBlock(FileToString(certificatePath, kConfigFileReadLimit)) + keyText;
  crypto::CryptCertPtr key = crypto::CryptCert::Load(keyText, crypto::ContentKind::CertificateWithKey, password);
  if (!key)
    throw crypto::EPelkBadKeyPassword(
        "Unable to read key data. Either supplied password is wrong or not proper key data (must be PKCS#8 or PKCS#12)");
  return std::make_unique<crypto::PelkSigner>(key, LoadCertificateChainFile(certificatePath, password));
}

// The doc string spaces the arrow, the name its errors quote does not.
using SignPackageSignature =
    py::NamedSignature<"ssss|pOO",
                       "sign_package(package_filename,certificate_path,private_key_path,keypassword,"
                       "keep_signature_date,excludes_full,excludes)->str",
                       "sign_package(package_filename,certificate_path,private_key_path,keypassword,"
                       "keep_signature_date,excludes_full,excludes) -> str">;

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
        CreateSignerFromFiles(certificatePath, keyPath, py::SecretArg(password));
    return StrResult(package->SignPackage(*signer, keepSignatureDate != 0, excludeNames, excludeMasks));
  });
}

}  // namespace

FunctionFamily PackageFunctions() {
  static const MainFunction table[] = {
      {48, py::WithKeywords("sign_package", SignPackage, SignPackageSignature::Doc())},
      {16, py::WithKeywords("unzip", Unzip, UnzipSignature::Doc())},
  };
  return table;
}

}  // namespace rz::module
