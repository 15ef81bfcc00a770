// Owning handles for OpenSSL objects, and the small helpers every OpenSSL call site shares.
// Making or freeing an OpenSSL object, fetching an algorithm or drawing random bytes may take one
// of OpenSSL's process-wide locks, so the owners free, Made makes and Held calls inside the hold a
// fork waits for (crypto/openssl_fork.h); the check scripts/check-openssl-objects.py finds such a
// call outside it.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/openssl_fork.h"

namespace rz::crypto::ossl {

template <class T, auto Free>
struct Deleter {
  void operator()(T* object) const noexcept {
    OpenSslWork work;
    Free(object);
  }
};

// `call(arguments...)`, an OpenSSL call that may take one of its process-wide locks (one that
// fetches an algorithm, such as EVP_DigestInit_ex or HMAC, or draws random bytes), made inside the
// hold. The arguments are worked out before it is taken.
template <class Result, class... Parameters, class... Arguments>
Result Held(Result (*call)(Parameters...), Arguments&&... arguments) {
  OpenSslWork work;
  return call(std::forward<Arguments>(arguments)...);
}

// `make(args...)` (an OpenSSL constructor such as EVP_CIPHER_CTX_new) owned by a `Ptr`.
template <class Ptr, class Object, class... Parameters, class... Arguments>
Ptr Made(Object* (*make)(Parameters...), Arguments&&... arguments) {
  return Ptr(Held(make, std::forward<Arguments>(arguments)...));
}

using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// A stack of X509 that frees its certificates with it.
inline void FreeX509Stack(STACK_OF(X509) * stack) {
  OpenSslWork work;
  sk_X509_pop_free(stack, X509_free);
}
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeX509Stack>>;
// A stack that only borrows its certificates.
inline void FreeX509StackShallow(STACK_OF(X509) * stack) {
  OpenSslWork work;
  sk_X509_free(stack);
}
using X509ShallowStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeX509StackShallow>>;

// A read-only memory BIO over `data`, which must outlive it.
BioPtr ReadBio(std::string_view data);
// A growable memory BIO, and what has been written into it.
BioPtr WriteBio();
std::string BioText(BIO* bio);

// Empties OpenSSL's error queue of this thread, returning the last error's text ("" when none).
std::string TakeErrorText();

// Adds a reference to `cert` and returns an owning handle to it.
inline X509Ptr UpRef(X509* cert) {
  if (cert) X509_up_ref(cert);
  return X509Ptr(cert);
}

}  // namespace rz::crypto::ossl
