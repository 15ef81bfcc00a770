// The socket a transfer's bytes leave on, and how much of them its peer has taken so far.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace rz::http::engine {

// What a socket still holds unacknowledged of the bytes written to it, as last asked. A body
// written at once into a large send buffer leaves at the peer's pace long after the writes: while
// that queue drops, the peer is taking the body, which is no silence of its.
struct SendQueueWatch {
  curl_socket_t socket = CURL_SOCKET_BAD;
  int64_t queued = 0;
  // The ends of the connection `socket` was found for: while libcurl reports the same, it is
  // still the one, and no socket is asked for its ends again.
  long localPort = 0;
  long peerPort = 0;

  // Points the watch at the socket `curl` runs on now: the one among `candidates` whose ends are
  // those of its connection, looked for only when the connection changed since the last look.
  void Follow(CURL* curl, const std::vector<curl_socket_t>& candidates);

  // Asks the socket again; gives whether the peer took bytes since it was last asked.
  bool Drained();
  // Of `written` bytes handed to the socket, those its peer has taken.
  int64_t Taken(int64_t written) const { return std::max<int64_t>(0, written - queued); }
};

// libcurl names a transfer's socket only once the transfer is over: the engine notes each socket
// it opens for one (CURLOPT_SOCKOPTFUNCTION with a vector of them as its data), and with the one
// the handle's previous transfer left open, which a reused connection runs on, they are the
// candidates of SendQueueWatch::Follow.
int NoteOpenedSocket(void* sockets, curl_socket_t socket, curlsocktype purpose);

}  // namespace rz::http::engine
