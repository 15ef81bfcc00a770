// The socket a transfer's bytes leave on, and how much of them its peer has taken so far.
#include "http/send_queue_watch.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <new>

#include "common/send_queue.h"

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

bool SendQueueWatch::Drained() {
  if (socket == CURL_SOCKET_BAD) {
    queued = 0;
    return false;
  }
  const int64_t now = UnacknowledgedBytes(socket);
  const bool dropped = now < queued;
  queued = now;
  return dropped;
}

int NoteOpenedSocket(void* sockets, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  try {
    static_cast<std::vector<curl_socket_t>*>(sockets)->push_back(socket);
  } catch (const std::bad_alloc&) {
    // Not noted: the transfer goes on, its body counted as written.
  }
  return CURL_SOCKOPT_OK;
}

void SendQueueWatch::Follow(CURL* curl, const std::vector<curl_socket_t>& candidates) {
  long local = 0;
  long peer = 0;
  if (curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &local) != CURLE_OK || local <= 0 ||
      curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &peer) != CURLE_OK || peer <= 0) {
    socket = CURL_SOCKET_BAD;
    localPort = peerPort = 0;
    return;
  }
  if (socket != CURL_SOCKET_BAD && local == localPort && peer == peerPort) return;
  localPort = local;
  peerPort = peer;
  socket = CURL_SOCKET_BAD;
  // A closed socket's number may belong to another by now: both ends must match.
  for (curl_socket_t candidate : candidates) {
    if (candidate != CURL_SOCKET_BAD && EndPort(candidate, false) == local && EndPort(candidate, true) == peer) {
      socket = candidate;
      return;
    }
  }
}

}  // namespace rz::http::engine
