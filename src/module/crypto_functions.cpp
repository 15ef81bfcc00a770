// The cryptographic functions: RSA with PEM keys and certificates, fingerprints, the AES helpers,
// random passwords and identifiers, monotonic identifiers and the password policy check.

#include <optional>
#include <random>

#include "common/fork_safety.h"
#include "common/log/log.h"
#include "common/no_destructor.h"
#include "common/text/encoding.h"
#include "common/text/ident_alphabet.h"
#include "common/unique_id.h"
#include "crypto/aes_cbc.h"
#include "crypto/passwords.h"
#include "crypto/private_key.h"
#include "host/args.h"
#include "host/signature.h"
#include "module/main_functions.h"
#include "module/results.h"

namespace rz::module {
namespace {

using py::BufferArg;
using py::Guarded;
using py::ParseArgs;

using RsaSignSignature = py::Signature<"s*s*s*", "rsa_sign(rsakeypem: bytes, password:bytes, data: bytes)->bytes",
                                       "return base64encoded sha256 RSA signature of data">;
using RsaVerifySignature =
    py::Signature<"s*s*s*", "rsa_verify(data: bytes, signature: bytes, certpem:bytes)->bool",
                  "Verify a base64 encoded signature against data and public key in X509 certificate">;
using RsaDecryptSignature =
    py::Signature<"s*s*|O", "rsa_decrypt(data: bytes, rsakeypem: bytes, password:bytes=None)->bytes",
                  "Decrypt data with  private key and returns clear text data">;
using RsaEncryptSignature = py::Signature<"s*s*", "rsa_encrypt(data: bytes, certpem:bytes)->bytes",
                                          "Returns encrypted data with public key in X509 certificate">;
using FingerprintSignature =
    py::Signature<"s*|s", "x509_fingerprint(pem:bytes, md:str=\"sha1\") -> str",
                  "returns hex encoded X509 certificate fingerprint for message digest md (sha1, sha256)">;
using EncryptPkcs7Signature =
    py::Signature<"s*s*|s*zi",
                  "encrypt_aes_pkcs7(data, key: bytes, iv: bytes=None, salt: str=\"qorn\", round:int=10000) -> bytes",
                  " encrypt data with AES CBC algorithm and Pkcs#7 message padding">;
using DecryptPkcs7Signature =
    py::Signature<"s*s*|s*zi",
                  "decrypt_aes_pkcs7(data, key: bytes, iv: bytes=None, salt: str=\"qorn\", round:int=10000) -> bytes",
                  " decrypt data with AES CBC algorithm and Pkcs#7 message padding">;
using EncryptCtsSignature = py::Signature<"s*s*|s*", "encrypt_aes_cbc(data, key: bytes, iv: bytes=None) -> bytes",
                                          " encrypt data with AES CBC CTS algorithm">;
using DecryptCtsSignature = py::Signature<"s*s*|s*", "decrypt_aes_cbc(data, key: bytes, iv: bytes=None) -> bytes",
                                          " decrypt data with AES CBC CTS algorithm">;
using RandomPasswordSignature = py::Signature<"|i", "random_password(plen: int=64) -> str">;
using RandomIdentSignature = py::Signature<"|i", "random_ident(plen: int=64) -> str">;
using MonotonicIdSignature = py::Signature<"|i", "make_monotonic_id(appid: int=100) -> int">;
// The doc string names other parameters than the name its errors quote.
using PasswordComplexitySignature = py::NamedSignature<
    "sp", "check_password_complexity(password: str, complex: boolean) -> boolean",
    "check_password_complexity(password: str, min_len: int) -> bool. Return True if password is string enough.">;

// The RSA functions answer a failed parse with ValueError and their own usage text.
template <class... Out>
void ParseRsaArgs(const char* usage, PyObject* args, const char* format, Out... out) {
  // ParseArgsOrRaise reports a failed parse as ValueError carrying the usage text given here, in
  // place of the error that ParseArgs would raise.
  py::ParseArgsOrRaise(PyExc_ValueError, usage, args, format, out...);
}

// Three required buffers ("s*"). The PEM private key is loaded and unlocked with the password. A
// key that fails to load and a signature that comes back empty lead to the same ValueError. The
// raw signature is returned base64-encoded as bytes, not str.
PyObject* RsaSign(PyObject*, PyObject* args) {
  return Guarded([&] {
    BufferArg keyPem, password, data;
    ParseRsaArgs("Bad arguments. Must be rsakeyPEM, password, data: bytes -> bytes", args, RsaSignSignature::Format(),
                 keyPem.Out(), password.Out(), data.Out());
    crypto::CryptCertPtr key =
        crypto::CryptCert::Load(keyPem.View(), crypto::ContentKind::PrivateKey, SecretText(password.View()));
    // A null key is mapped to an empty signature, so both failures reach the single check below.
    std::string signature = key ? key->Sign(data.Bytes()) : std::string();
    if (signature.empty()) throw py::EPythonRaise(PyExc_ValueError, "Unable to sign data. Check key and password");
    return BytesResult(Base64Encode(signature));
  });
}

// The certificate, the signature and the data are passed in the reverse of the Python order; the
// result is the bool the verifier returns.
PyObject* RsaVerify(PyObject*, PyObject* args) {
  return Guarded([&] {
    BufferArg data, signature, certPem;
    ParseRsaArgs("Bad arguments. Must be data, signature,certPEM: bytes -> bool", args, RsaVerifySignature::Format(),
                 data.Out(), signature.Out(), certPem.Out());
    return BoolResult(crypto::RsaVerifyWithCertificate(certPem.Bytes(), signature.Bytes(), data.Bytes()));
  });
}

// Callers test the result of the RSA encryption functions for empty bytes: a failure is logged
// and answered with b"".
PyObject* EmptyBytesFor(const char* failure) {
  // The message is only written when debug logging is enabled; the caller receives b"" in every
  // case.
  if (LogFamily::Default().Enabled(LogLevel::Debug)) Log(LogLevel::Debug, failure);
  return BytesResult("");
}

// The password is optional ("O"). When it is omitted or None, the SecretText stays empty. bytes
// are read up to the first NUL, str goes through SecretStrArg with "password" as its name, and any
// other type raises EPelkException. The password is moved into the key.
PyObject* RsaDecrypt(PyObject*, PyObject* args) {
  return Guarded([&] {
    BufferArg data, keyPem;
    PyObject* passwordObject = nullptr;
    ParseRsaArgs("Bad arguments. Must be data, rsakeyPEM, pass: bytes -> bytes", args, RsaDecryptSignature::Format(),
                 data.Out(), keyPem.Out(), &passwordObject);
    SecretText password;
    if (passwordObject && passwordObject != Py_None) {
      if (PyBytes_Check(passwordObject))
        password = py::SecretArg(PyBytes_AS_STRING(passwordObject));  // up to its first NUL
      else if (PyUnicode_Check(passwordObject))
        password = py::SecretStrArg(passwordObject, "password");
      else
        throw EPelkException("Bad type for password. Must be bytes or str");
    }
    // Clear text that comes back empty does not raise. It returns b"" through EmptyBytesFor, which
    // callers test for.
    crypto::RSAPrivateKey key(keyPem.Bytes(), crypto::ContentKind::PrivateKey, std::move(password));
    std::string clear = key.Decrypt(data.Bytes());
    if (clear.empty()) return EmptyBytesFor("rsa_decrypt: the data does not decrypt with this key");
    return BytesResult(clear);
  });
}

// The certificate PEM becomes an X509Certificate whose public key encrypts the data. An empty
// result returns b"" and logs the conditions quoted below.
PyObject* RsaEncrypt(PyObject*, PyObject* args) {
  return Guarded([&] {
    BufferArg data, certPem;
    ParseRsaArgs("Bad arguments. Must be data, x509certPEM: bytes -> bytes", args, RsaEncryptSignature::Format(),
                 data.Out(), certPem.Out());
    std::string sealed = crypto::X509Certificate::Create(certPem.Bytes())->Encrypt(data.Bytes(), false);
    if (sealed.empty())
      return EmptyBytesFor(
          "rsa_encrypt: the certificate must allow data encipherment and the data must hold 1 byte to 128 MiB");
    return BytesResult(sealed);
  });
}

// md defaults to "sha1". An unknown name gives nullopt, which compares unequal to both Sha1 and
// Sha256, so it raises "Bad algo:" together with any other known algorithm. This means *algorithm
// below always holds Sha1 or Sha256.
PyObject* X509Fingerprint(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guarded([&] {
    static const char* keywords[] = {"pem", "md", nullptr};
    BufferArg pem;
    const char* md = "sha1";
    ParseArgs(args, kwargs, FingerprintSignature::Format(), keywords, pem.Out(), &md);
    std::string algo = md;
    const std::optional<crypto::HashAlgorithm> algorithm = crypto::HashAlgorithmNamed(algo);
    if (algorithm != crypto::HashAlgorithm::Sha1 && algorithm != crypto::HashAlgorithm::Sha256)
      throw EPelkException("Bad algo:" + algo);
    auto cert = crypto::X509Certificate::Create(pem.Bytes());
    return StrResult(cert->GetFingerprint(*algorithm));
  });
}

// An iv that was never passed becomes nullopt, which AesCbc can tell apart from an iv that was
// passed.
std::optional<std::string> OptionalBytes(const BufferArg& arg) {
  return arg.Given() ? std::optional<std::string>(arg.Bytes()) : std::nullopt;
}

// 32 bytes is the AES-256 key length that PBKDF2 produces here.
constexpr size_t kPkcs7KeySize = 32;

// The key is not used directly. PBKDF2-HMAC-SHA256 stretches it with the salt (default "qorn",
// accepts None through "z") and the number of rounds (default 10000) into 32 bytes. Decryption
// must therefore be given the same key, salt and rounds as encryption. The encrypt and decrypt
// wrappers differ only in the format passed and the flag.
PyObject* AesPkcs7(PyObject* args, PyObject* kwargs, const char* format, bool encrypt) {
  return Guarded([&] {
    static const char* keywords[] = {"data", "key", "iv", "salt", "round", nullptr};
    BufferArg data, key, iv;
    const char* salt = "qorn";
    int rounds = 10000;
    ParseArgs(args, kwargs, format, keywords, data.Out(), key.Out(), iv.Out(), &salt, &rounds);
    crypto::AesCbc aes(crypto::Pbkdf2HmacSha256(key.Bytes(), py::TextArg(salt), rounds, kPkcs7KeySize));
    return BytesResult(encrypt ? aes.Encrypt(data.Bytes(), OptionalBytes(iv), crypto::AesPadding::Pkcs7)
                               : aes.Decrypt(data.Bytes(), OptionalBytes(iv), crypto::AesPadding::Pkcs7));
  });
}

PyObject* EncryptAesPkcs7(PyObject*, PyObject* args, PyObject* kwargs) {
  return AesPkcs7(args, kwargs, EncryptPkcs7Signature::Format(), true);
}

PyObject* DecryptAesPkcs7(PyObject*, PyObject* args, PyObject* kwargs) {
  return AesPkcs7(args, kwargs, DecryptPkcs7Signature::Format(), false);
}

// Unlike the PKCS#7 pair, these functions pass the key bytes straight to AesCbc with no derivation
// and use ciphertext stealing instead of padding; salt and rounds are not accepted.
PyObject* AesCts(PyObject* args, PyObject* kwargs, const char* format, bool encrypt) {
  return Guarded([&] {
    static const char* keywords[] = {"data", "key", "iv", nullptr};
    BufferArg data, key, iv;
    ParseArgs(args, kwargs, format, keywords, data.Out(), key.Out(), iv.Out());
    crypto::AesCbc aes(key.Bytes());
    return BytesResult(encrypt ? aes.Encrypt(data.Bytes(), OptionalBytes(iv), crypto::AesPadding::CiphertextStealing)
                               : aes.Decrypt(data.Bytes(), OptionalBytes(iv), crypto::AesPadding::CiphertextStealing));
  });
}

PyObject* EncryptAesCbc(PyObject*, PyObject* args, PyObject* kwargs) {
  return AesCts(args, kwargs, EncryptCtsSignature::Format(), true);
}

PyObject* DecryptAesCbc(PyObject*, PyObject* args, PyObject* kwargs) {
  return AesCts(args, kwargs, DecryptCtsSignature::Format(), false);
}

// plen defaults to 64; GenerateRandomPassword produces the text.
PyObject* RandomPassword(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guarded([&] {
    static const char* keywords[] = {"plen", nullptr};
    int length = 64;
    ParseArgs(args, kwargs, RandomPasswordSignature::Format(), keywords, &length);
    return StrResult(crypto::GenerateRandomPassword(length));
  });
}

// Identifiers need no secrecy: a fast generator per thread, seeded from the system on its first
// use. A forked child's one thread seeds its own again, so that it does not repeat the parent's.
thread_local std::optional<std::mt19937_64> identGenerator;
// NoDestructor keeps the fork hook registered for the whole life of the process, so no destructor
// unregisters it during exit.
NoDestructor<ForkChildReset> reseedIdentsInChild([] { identGenerator.reset(); });

// Seeds lazily from one std::random_device value the first time a thread asks, then returns the
// same engine on later calls.
std::mt19937_64& IdentGenerator() {
  if (!identGenerator) identGenerator.emplace(std::random_device{}());
  return *identGenerator;
}

// Each character comes from one 64-bit draw passed to IdentCharacter. For example, plen=3 makes
// three draws and three characters, while plen of 0 or less skips the loop and returns "".
PyObject* RandomIdent(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guarded([&] {
    static const char* keywords[] = {"plen", nullptr};
    int length = 64;
    ParseArgs(args, kwargs, RandomIdentSignature::Format(), keywords, &length);
    std::mt19937_64& generator = IdentGenerator();
    std::string ident;
    for (int i = 0; i < length; ++i) ident += IdentCharacter(generator());
    return StrResult(ident);
  });
}

// appid defaults to 100. The 64-bit id from MakeMonotonicId becomes a Python int, and Checked
// handles a null result from PyLong_FromLongLong.
PyObject* MakeMonotonicIdFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guarded([&] {
    static const char* keywords[] = {"appid", nullptr};
    int appid = 100;
    ParseArgs(args, kwargs, MonotonicIdSignature::Format(), keywords, &appid);
    return py::Checked(PyLong_FromLongLong(MakeMonotonicId(appid)));
  });
}

// Builds a dict with four keys from the module generator's stats. Each new value is held by a
// PyRef, so if creating or inserting a value fails, that value and the dict are released before
// the exception leaves. release() hands the dict's reference to Python.
PyObject* GetMonotonicStats(PyObject*, PyObject*, PyObject*) {
  return Guarded([] {
    UniqueIdStats stats = ModuleIdGenerator().Stats();
    py::PyRef dict = py::PyRef::Steal(py::Checked(PyDict_New()));
    auto set = [&](const char* key, PyObject* value) {
      // PyDict_SetItemString takes its own reference, so when owned drops the one it stole, the
      // dict keeps the value alive.
      py::PyRef owned = py::PyRef::Steal(py::Checked(value));
      if (PyDict_SetItemString(dict.get(), key, owned.get()) < 0) throw py::EPythonErrorAlreadySet();
    };
    set("Identifier", PyLong_FromLong(stats.identifier));
    set("ComputedCount", PyLong_FromUnsignedLongLong(stats.computedCount));
    set("Collisions", PyLong_FromUnsignedLongLong(stats.collisions));
    set("LastUnixCreateTime", PyLong_FromUnsignedLong(stats.lastUnixCreateTime));
    return dict.release();
  });
}

// Both arguments are required. "p" turns complex into 0 or 1 from any object's truth, and that
// value selects the policy. The validator returns an empty string for an accepted password, which
// becomes None; otherwise the failure text is returned as str.
PyObject* CheckPasswordComplexity(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guarded([&] {
    static const char* keywords[] = {"password", "complex", nullptr};
    const char* password = nullptr;
    int complex = 0;
    ParseArgs(args, kwargs, PasswordComplexitySignature::Format(), keywords, &password, &complex);
    crypto::PasswordValidator validator;
    crypto::SetPasswordPolicy(validator, complex != 0);
    std::string failure = validator.Validate(py::SecretArg(password).str());
    return failure.empty() ? NoneResult() : StrResult(failure);
  });
}

}  // namespace

// The RSA functions take positional arguments only and are registered with py::Positional; the
// rest accept keywords.
const py::MethodEntry kRsaSignEntry = py::Positional("rsa_sign", RsaSign, RsaSignSignature::Doc());
const py::MethodEntry kRsaVerifyEntry = py::Positional("rsa_verify", RsaVerify, RsaVerifySignature::Doc());
const py::MethodEntry kRsaDecryptEntry = py::Positional("rsa_decrypt", RsaDecrypt, RsaDecryptSignature::Doc());
const py::MethodEntry kRsaEncryptEntry = py::Positional("rsa_encrypt", RsaEncrypt, RsaEncryptSignature::Doc());
const py::MethodEntry kX509FingerprintEntry =
    py::WithKeywords("x509_fingerprint", X509Fingerprint, FingerprintSignature::Doc());
const py::MethodEntry kEncryptAesPkcs7Entry =
    py::WithKeywords("encrypt_aes_pkcs7", EncryptAesPkcs7, EncryptPkcs7Signature::Doc());
const py::MethodEntry kDecryptAesPkcs7Entry =
    py::WithKeywords("decrypt_aes_pkcs7", DecryptAesPkcs7, DecryptPkcs7Signature::Doc());
const py::MethodEntry kEncryptAesCbcEntry =
    py::WithKeywords("encrypt_aes_cbc", EncryptAesCbc, EncryptCtsSignature::Doc());
const py::MethodEntry kDecryptAesCbcEntry =
    py::WithKeywords("decrypt_aes_cbc", DecryptAesCbc, DecryptCtsSignature::Doc());
const py::MethodEntry kRandomPasswordEntry =
    py::WithKeywords("random_password", RandomPassword, RandomPasswordSignature::Doc());
const py::MethodEntry kRandomIdentEntry = py::WithKeywords("random_ident", RandomIdent, RandomIdentSignature::Doc());
const py::MethodEntry kMakeMonotonicIdEntry =
    py::WithKeywords("make_monotonic_id", MakeMonotonicIdFunction, MonotonicIdSignature::Doc());
const py::MethodEntry kGetMonotonicStatsEntry =
    py::WithKeywords("get_monotonic_stats", GetMonotonicStats, "get_monotonic_stats() -> Dict");
const py::MethodEntry kCheckPasswordComplexityEntry =
    py::WithKeywords("check_password_complexity", CheckPasswordComplexity, PasswordComplexitySignature::Doc());

}  // namespace rz::module
