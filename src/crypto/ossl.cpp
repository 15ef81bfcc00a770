// Memory BIOs and OpenSSL's per-thread error queue.
#include "crypto/ossl.h"

#include <openssl/err.h>

#include "common/exceptions.h"

namespace rz::crypto::ossl {

// BIO_new_mem_buf takes an int length, so data above INT_MAX is refused here, before the cast
// could wrap it.
BioPtr ReadBio(std::string_view data) {
  if (data.size() > 0x7fffffffU) throw EPelkException("Data too large for OpenSSL");
  BioPtr bio = Made<BioPtr>(BIO_new_mem_buf, data.data(), static_cast<int>(data.size()));
  if (!bio) throw std::bad_alloc();
  return bio;
}

BioPtr WriteBio() {
  BioPtr bio = Made<BioPtr>(BIO_new, BIO_s_mem());
  if (!bio) throw std::bad_alloc();
  return bio;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // A BIO with no data gives ""; the bytes are copied into the returned string.
  return size > 0 && data ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::string TakeErrorText() {
  unsigned long last = 0;
  while (unsigned long code = ERR_get_error()) last = code;
  if (!last) return std::string();
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  return text;
}

}  // namespace rz::crypto::ossl
