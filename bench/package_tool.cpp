// Builds, signs and verifies one package from a sources folder, printing each step's seconds:
// the native side of bench_packages.py.
//   rz_package_tool <sources> <work dir> <certificate chain> <key> <trusted root>
#include <chrono>
#include <cstdio>

#include "common/files.h"
#include "crypto/certificate_chain.h"
#include "crypto/crypt_cert.h"
#include "packages/package.h"

namespace {

// The benchmark times the work, not the console: progress goes nowhere.
class SilentProgress : public rz::ProgressNotification {
 public:
  // Each nested step also gets a silent notification, so no part of the build, sign or verify work
  // reports anything.
  std::shared_ptr<rz::ProgressNotification> NewNotification(std::string_view, std::string_view, int64_t, int32_t,
                                                            int64_t) override {
    return std::make_shared<SilentProgress>();
  }
  // Never cancelled, so every step runs to its end and the timings cover the whole work.
  bool GetCanceled() const override { return false; }
  void SetCanceled(bool) override {}
  void Progress(int64_t, int64_t) override {}
  void ProgressMessage(std::string_view, int64_t, int64_t) override {}
  void Finish() override {}
};

}  // namespace

int main(int argc, char** argv) {
  using namespace rz;
  // The three package objects below share this one silent progress object.
  auto silent = std::make_shared<SilentProgress>();
  // Five arguments after the program name, in the order the usage line gives.
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <sources> <work dir> <certificate chain> <key> <trusted root>\n", argv[0]);
    return 2;
  }
  // Any failure in loading, building, signing or verifying leaves the message on stderr and exit
  // code 1, and no JSON line is printed.
  try {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
    std::string chainPem = FileToString(argv[3]);
    // The key file is read together with the chain PEM in front of it, as one certificate-with-key
    // content.
    rz::crypto::CryptCertPtr key =
        rz::crypto::CryptCert::Load(chainPem + FileToString(argv[4]), rz::crypto::ContentKind::CertificateWithKey, "");
    rz::crypto::PelkSigner signer(key, rz::crypto::LoadCertificatesFromPem(chainPem));
    // The checker's store gets the trusted root from argv[5] and the same chain the signer holds,
    // each added with its own flags.
    auto store = std::make_shared<rz::crypto::X509Store>();
    store->AddPem(FileToString(argv[5]), true, false);
    store->AddPem(chainPem, false, true);
    rz::crypto::PelkSignatureChecker checker(store);

    // Certificates and keys are loaded before this point, so none of the three timings includes
    // them.
    Clock::time_point start = Clock::now();
    rz::packages::PelkPackagePtr package = rz::packages::PelkPackage::Create();
    package->SetContext(silent);
    package->ReadControlFromPath(argv[1], false, false);
    // The returned path is the built file that the signing step opens next.
    std::string path = package->BuildPackage(argv[2], {}, {});
    double build = seconds(start);

    start = Clock::now();
    // A fresh package object opens the built file, so signing does not reuse anything the build
    // step kept in memory.
    rz::packages::PelkPackagePtr file = rz::packages::PelkPackage::Create();
    file->SetContext(silent);
    file->ReadControlFromPath(path, false, false);
    file->SignPackage(signer, false, {}, {});
    double sign = seconds(start);

    start = Clock::now();
    rz::packages::PelkPackagePtr check = rz::packages::PelkPackage::Create();
    check->SetContext(silent);
    // Verification opens the signed file the signing step left (its local path), not the unsigned
    // build output.
    check->ReadControlFromPath(file->GetLocalPath(), false, false);
    // Unpacking with the checker is the verify step: the signature check runs inside this timed
    // call.
    check->UnzipPackage(std::string(argv[2]) + "/unpacked", &checker, false);
    double verify = seconds(start);
    std::printf("{\"build\": %.3f, \"sign\": %.3f, \"verify\": %.3f}\n", build, sign, verify);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
}
