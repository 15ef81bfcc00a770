// The socket a libcurl transfer's bytes leave on.
#include "http/transfer_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <new>

namespace rz::http::engine {

namespace {

// The port of one end of `socket` (its own or its peer's), 0 when it has none.
long EndPort(curl_socket_t socket, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int done = peer ? getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                        : getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  if (done != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

}  // namespace

int NoteOpenedSocket(void* sockets, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  try {
    static_cast<std::vector<curl_socket_t>*>(sockets)->push_back(socket);
  } catch (const std::bad_alloc&) {
    // Not noted: the transfer goes on, its body counted as written.
  }
  return CURL_SOCKOPT_OK;
}

curl_socket_t TransferSocket::Follow(CURL* curl, const std::vector<curl_socket_t>& candidates) {
  long local = 0;
  long peer = 0;
  if (curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &local) != CURLE_OK || local <= 0 ||
      curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &peer) != CURLE_OK || peer <= 0) {
    socket = CURL_SOCKET_BAD;
    localPort = peerPort = 0;
    return socket;
  }
  if (socket != CURL_SOCKET_BAD && local == localPort && peer == peerPort) return socket;
  localPort = local;
  peerPort = peer;
  socket = CURL_SOCKET_BAD;
  // A closed socket's number may belong to another by now: both ends must match.
  for (curl_socket_t candidate : candidates) {
    if (candidate != CURL_SOCKET_BAD && EndPort(candidate, false) == local && EndPort(candidate, true) == peer) {
      socket = candidate;
      return socket;
    }
  }
  return socket;
}

}  // namespace rz::http::engine
