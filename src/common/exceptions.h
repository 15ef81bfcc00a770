// The base of the system's own failures, and the cancellation every long operation can raise.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace rz {

// Every failure of our own carries a message, and the message is all the Python boundary shows: it
// turns the failure into the Python exception its function names (or the one the failure names,
// host/errors.h), with that message. A subclass may carry more for the C++ code that catches it
// (the zip entry that failed and why, common/zip/zip_extract.h; whether a setting was out of range,
// server/oidc_client.h).
class EPelkException : public std::exception {
 public:
  explicit EPelkException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }

 private:
  std::string message_;
};

class EPelkUserCanceled : public EPelkException {
 public:
  EPelkUserCanceled() : EPelkException("Action canceled by user") {}
};

// An operation this system declares but does not carry out.
class ENotImplemented : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

}  // namespace rz
