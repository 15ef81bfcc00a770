// The socket a libcurl transfer's bytes leave on, which libcurl names only once the transfer is
// over: what the server has taken of a body is asked of that socket (see RequestIntake).
#pragma once

#include <curl/curl.h>

#include <vector>

namespace rz::http::engine {

// The socket a transfer runs on now, found again only when its connection changes.
struct TransferSocket {
  curl_socket_t socket = CURL_SOCKET_BAD;
  // The ends of the connection `socket` was found for: while libcurl reports the same, it is
  // still the one, and no socket is asked for its ends again.
  long localPort = 0;
  long peerPort = 0;

  // The one among `candidates` whose ends are those of the connection `curl` runs on now, looked
  // for only when the connection changed since the last look; CURL_SOCKET_BAD when none is.
  curl_socket_t Follow(CURL* curl, const std::vector<curl_socket_t>& candidates);
};

// The engine notes each socket it opens for a transfer (CURLOPT_SOCKOPTFUNCTION with a vector of
// them as its data), and with the one the handle's previous transfer left open, which a reused
// connection runs on, they are the candidates of TransferSocket::Follow.
int NoteOpenedSocket(void* sockets, curl_socket_t socket, curlsocktype purpose);

}  // namespace rz::http::engine
