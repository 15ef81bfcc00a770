// The base of the system's own failures, and the cancellation every long operation can raise.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace rz {

// Every failure of our own carries a message and nothing else; the Python boundary turns it into
// the Python exception its function names, with that message.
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
