// The cryptographic functions: RSA with PEM keys and certificates, fingerprints, the AES helpers,
// random passwords and identifiers, monotonic identifiers and the password policy check.
#include <random>

#include "crypto/aes_cbc.h"
#include "common/encoding.h"
#include "crypto/passwords.h"
#include "crypto/private_key.h"
#include "crypto/unique_id.h"
#include "host/args.h"
#include "module/families.h"
#include "module/results.h"

namespace rz::module {
namespace {

using py::BufferArg;
using py::Guarded;

// The RSA functions answer a failed parse with ValueError and their own usage text.
bool ParseOrValueError(bool parsed, const char* usage) {
  if (!parsed) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, usage);
  }
  return parsed;
}

PyObject* RsaSign(PyObject*, PyObject* args) {
  BufferArg keyPem, password, data;
  if (!ParseOrValueError(PyArg_ParseTuple(args, "s*s*s*:rsa_sign(rsakeypem: bytes, password:bytes, data: bytes)->bytes",
                                          keyPem.Out(), password.Out(), data.Out()),
                         "Bad arguments. Must be rsakeyPEM, password, data: bytes -> bytes"))
    return nullptr;
  return Guarded([&] {
    CryptCertPtr key = CryptCert::Load(keyPem.Bytes(), ContentKind::PrivateKey, password.Bytes());
    std::string signature = key ? key->Sign(data.Bytes()) : std::string();
    if (signature.empty()) throw py::EPythonRaise(PyExc_ValueError, "Unable to sign data. Check key and password");
    return BytesResult(Base64Encode(signature));
  });
}

PyObject* RsaVerify(PyObject*, PyObject* args) {
  BufferArg data, signature, certPem;
  if (!ParseOrValueError(PyArg_ParseTuple(args, "s*s*s*:rsa_verify(data: bytes, signature: bytes, certpem:bytes)->bool",
                                          data.Out(), signature.Out(), certPem.Out()),
                         "Bad arguments. Must be data, signature,certPEM: bytes -> bool"))
    return nullptr;
  return Guarded(
      [&] { return BoolResult(RsaVerifyWithCertificate(certPem.Bytes(), signature.Bytes(), data.Bytes())); });
}

PyObject* RsaDecrypt(PyObject*, PyObject* args) {
  BufferArg data, keyPem;
  PyObject* passwordObject = nullptr;
  if (!ParseOrValueError(
          PyArg_ParseTuple(args, "s*s*|O:rsa_decrypt(data: bytes, rsakeypem: bytes, password:bytes=None)->bytes",
                           data.Out(), keyPem.Out(), &passwordObject),
          "Bad arguments. Must be data, rsakeyPEM, pass: bytes -> bytes"))
    return nullptr;
  return Guarded([&] {
    std::string password;
    if (passwordObject && passwordObject != Py_None) {
      if (PyBytes_Check(passwordObject)) {
        password = PyBytes_AS_STRING(passwordObject);  // up to its first NUL
      } else if (PyUnicode_Check(passwordObject)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(passwordObject, &size);
        if (!text) throw py::EPythonErrorAlreadySet();
        password.assign(text, static_cast<size_t>(size));
      } else {
        throw EPelkException("Bad type for password. Must be bytes or str");
      }
    }
    RSAPrivateKey key(keyPem.Bytes(), ContentKind::PrivateKey, password);
    std::string clear = key.Decrypt(data.Bytes());
    // An empty result would read as a secret that decrypted to nothing.
    if (clear.empty()) throw EPelkException("Unable to decrypt data");
    return BytesResult(clear);
  });
}

PyObject* RsaEncrypt(PyObject*, PyObject* args) {
  BufferArg data, certPem;
  if (!ParseOrValueError(
          PyArg_ParseTuple(args, "s*s*:rsa_encrypt(data: bytes, certpem:bytes)->bytes", data.Out(), certPem.Out()),
          "Bad arguments. Must be data, x509certPEM: bytes -> bytes"))
    return nullptr;
  return Guarded([&] {
    std::string sealed = X509Certificate::Create(certPem.Bytes())->Encrypt(data.Bytes(), false);
    // An empty result would be stored as the secret's ciphertext, and the secret lost.
    if (sealed.empty())
      throw EPelkException(
          "Unable to encrypt data. The certificate must allow data encipherment and the data must hold 1 byte to "
          "128 MiB");
    return BytesResult(sealed);
  });
}

PyObject* X509Fingerprint(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"pem", "md", nullptr};
  BufferArg pem;
  const char* md = "sha1";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s*|s:x509_fingerprint(pem:bytes, md:str=\"sha1\") -> str",
                                   const_cast<char**>(keywords), pem.Out(), &md))
    return nullptr;
  return Guarded([&] {
    std::string algo = md;
    if (algo != "sha1" && algo != "sha256") throw EPelkException("Bad algo:" + algo);
    auto cert = X509Certificate::Create(pem.Bytes());
    return StrResult(cert->GetFingerprint(algo == "sha1" ? HashAlgo::Sha1 : HashAlgo::Sha256));
  });
}

std::optional<std::string> OptionalBytes(const BufferArg& arg) {
  return arg.Given() ? std::optional<std::string>(arg.Bytes()) : std::nullopt;
}

constexpr size_t kPkcs7KeySize = 32;

PyObject* AesPkcs7(PyObject* args, PyObject* kwargs, const char* format, bool encrypt) {
  static const char* keywords[] = {"data", "key", "iv", "salt", "round", nullptr};
  BufferArg data, key, iv;
  const char* salt = "qorn";
  int rounds = 10000;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), data.Out(), key.Out(), iv.Out(),
                                   &salt, &rounds))
    return nullptr;
  return Guarded([&] {
    AesCbc aes(Pbkdf2HmacSha256(key.Bytes(), py::TextArg(salt), rounds, kPkcs7KeySize));
    return BytesResult(encrypt ? aes.Encrypt(data.Bytes(), OptionalBytes(iv), AesPadding::Pkcs7)
                               : aes.Decrypt(data.Bytes(), OptionalBytes(iv), AesPadding::Pkcs7));
  });
}

PyObject* EncryptAesPkcs7(PyObject*, PyObject* args, PyObject* kwargs) {
  return AesPkcs7(args, kwargs,
                  "s*s*|s*zi:encrypt_aes_pkcs7(data, key: bytes, iv: bytes=None, salt: str=\"qorn\", round:int=10000) "
                  "-> bytes",
                  true);
}

PyObject* DecryptAesPkcs7(PyObject*, PyObject* args, PyObject* kwargs) {
  return AesPkcs7(args, kwargs,
                  "s*s*|s*zi:decrypt_aes_pkcs7(data, key: bytes, iv: bytes=None, salt: str=\"qorn\", round:int=10000) "
                  "-> bytes",
                  false);
}

PyObject* AesCts(PyObject* args, PyObject* kwargs, const char* format, bool encrypt) {
  static const char* keywords[] = {"data", "key", "iv", nullptr};
  BufferArg data, key, iv;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), data.Out(), key.Out(), iv.Out()))
    return nullptr;
  return Guarded([&] {
    AesCbc aes(key.Bytes());
    return BytesResult(encrypt ? aes.Encrypt(data.Bytes(), OptionalBytes(iv), AesPadding::CiphertextStealing)
                               : aes.Decrypt(data.Bytes(), OptionalBytes(iv), AesPadding::CiphertextStealing));
  });
}

PyObject* EncryptAesCbc(PyObject*, PyObject* args, PyObject* kwargs) {
  return AesCts(args, kwargs, "s*s*|s*:encrypt_aes_cbc(data, key: bytes, iv: bytes=None) -> bytes", true);
}

PyObject* DecryptAesCbc(PyObject*, PyObject* args, PyObject* kwargs) {
  return AesCts(args, kwargs, "s*s*|s*:decrypt_aes_cbc(data, key: bytes, iv: bytes=None) -> bytes", false);
}

PyObject* RandomPassword(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"plen", nullptr};
  int length = 64;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:random_password(plen: int=64) -> str",
                                   const_cast<char**>(keywords), &length))
    return nullptr;
  return Guarded([&] { return StrResult(GenerateRandomPassword(length)); });
}

constexpr std::string_view kIdentAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ABCDEFGHIJKLMNOPQRSTUVWXYZ_";
static_assert(kIdentAlphabet.size() == 64);

PyObject* RandomIdent(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"plen", nullptr};
  int length = 64;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:random_ident(plen: int=64) -> str", const_cast<char**>(keywords),
                                   &length))
    return nullptr;
  return Guarded([&] {
    // Identifiers need no secrecy: a fast generator per thread, seeded once from the system.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string ident;
    for (int i = 0; i < length; ++i) ident += kIdentAlphabet[generator() & 63];
    return StrResult(ident);
  });
}

PyObject* MakeMonotonicIdFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"appid", nullptr};
  int appid = 100;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:make_monotonic_id(appid: int=100) -> int",
                                   const_cast<char**>(keywords), &appid))
    return nullptr;
  return Guarded([&] { return py::Checked(PyLong_FromLongLong(MakeMonotonicId(appid))); });
}

PyObject* GetMonotonicStats(PyObject*, PyObject*, PyObject*) {
  return Guarded([] {
    UniqueIdStats stats = ModuleIdGenerator().Stats();
    py::PyRef dict = py::PyRef::Steal(py::Checked(PyDict_New()));
    auto set = [&](const char* key, PyObject* value) {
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

PyObject* CheckPasswordComplexity(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"password", "complex", nullptr};
  const char* password = nullptr;
  int complex = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "sp:check_password_complexity(password: str, complex: boolean) -> boolean",
                                   const_cast<char**>(keywords), &password, &complex))
    return nullptr;
  return Guarded([&] {
    PasswordValidator validator;
    SetPasswordPolicy(validator, complex != 0);
    std::string failure = validator.Validate(py::TextArg(password));
    return failure.empty() ? NoneResult() : StrResult(failure);
  });
}

}  // namespace

FunctionFamily CryptoFunctions() {
  static const MainFunction table[] = {
      {7, py::Positional("rsa_sign", RsaSign,
                         "rsa_sign(rsakeypem: bytes, password:bytes, data: bytes)->bytes\r\n"
                         "return base64encoded sha256 RSA signature of data")},
      {8, py::Positional("rsa_verify", RsaVerify,
                         "rsa_verify(data: bytes, signature: bytes, certpem:bytes)->bool\r\n"
                         "Verify a base64 encoded signature against data and public key in X509 certificate")},
      {9, py::Positional("rsa_decrypt", RsaDecrypt,
                         "rsa_decrypt(data: bytes, rsakeypem: bytes, password:bytes=None)->bytes\r\n"
                         "Decrypt data with  private key and returns clear text data")},
      {10, py::Positional("rsa_encrypt", RsaEncrypt,
                          "rsa_encrypt(data: bytes, certpem:bytes)->bytes\r\n"
                          "Returns encrypted data with public key in X509 certificate")},
      {11, py::WithKeywords("x509_fingerprint", X509Fingerprint,
                            "x509_fingerprint(pem:bytes, md:str=\"sha1\") -> str\r\n"
                            "returns hex encoded X509 certificate fingerprint for message digest md (sha1, sha256)")},
      {12, py::WithKeywords("encrypt_aes_pkcs7", EncryptAesPkcs7,
                            "encrypt_aes_pkcs7(data, key: bytes, iv: bytes=None, salt: str=\"qorn\", round:int=10000) "
                            "-> bytes\r\n encrypt data with AES CBC algorithm and Pkcs#7 message padding")},
      {13, py::WithKeywords("decrypt_aes_pkcs7", DecryptAesPkcs7,
                            "decrypt_aes_pkcs7(data, key: bytes, iv: bytes=None, salt: str=\"qorn\", round:int=10000) "
                            "-> bytes\r\n decrypt data with AES CBC algorithm and Pkcs#7 message padding")},
      {14, py::WithKeywords("encrypt_aes_cbc", EncryptAesCbc,
                            "encrypt_aes_cbc(data, key: bytes, iv: bytes=None) -> bytes\r\n"
                            " encrypt data with AES CBC CTS algorithm")},
      {15, py::WithKeywords("decrypt_aes_cbc", DecryptAesCbc,
                            "decrypt_aes_cbc(data, key: bytes, iv: bytes=None) -> bytes\r\n"
                            " decrypt data with AES CBC CTS algorithm")},
      {17, py::WithKeywords("random_password", RandomPassword, "random_password(plen: int=64) -> str")},
      {18, py::WithKeywords("random_ident", RandomIdent, "random_ident(plen: int=64) -> str")},
      {19, py::WithKeywords("make_monotonic_id", MakeMonotonicIdFunction, "make_monotonic_id(appid: int=100) -> int")},
      {20, py::WithKeywords("get_monotonic_stats", GetMonotonicStats, "get_monotonic_stats() -> Dict")},
      {27, py::WithKeywords("check_password_complexity", CheckPasswordComplexity,
                            "check_password_complexity(password: str, min_len: int) -> bool. Return True if password "
                            "is string enough.")},
  };
  return table;
}

}  // namespace rz::module
