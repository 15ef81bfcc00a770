// The LDAP v3 client: connection, message exchange, reconnection, binds.
#include "ldap/ldap_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/byte_order.h"
#include "common/exception_message.h"
#include "common/forced_unwind.h"
#include "common/log/log.h"
#include "common/net/wait_time.h"
#include "ldap/ber/ber_writer.h"
#include "ldap/ldap_error.h"
#include "ldap/ldap_operations.h"

namespace rz::ldap {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A server that keeps answering "in progress" does not keep the client in the bind for ever.
constexpr int kMaxSaslRounds = 32;

std::string ExceptionClassName(const std::exception& failure) {
  if (dynamic_cast<const ENetSock*>(&failure)) return "ENetSock";
  if (dynamic_cast<const ELdap*>(&failure)) return "ELdap";
  if (dynamic_cast<const EPelkException*>(&failure)) return "EPelkException";
  return "Exception";
}

// A read that ran out of time: the server is slow or silent, and what it sent is not malformed.
class ELdapTimeout : public ELdap {
 public:
  using ELdap::ELdap;
};

}  // namespace

LdapClient::LdapClient() = default;

LdapClient::LdapClient(const LdapClientSettings& settings) { settings_.CopyFrom(settings); }

LdapClient::~LdapClient() {
  CatchAllButForcedUnwind([this] { Close(); }, [] {});  // a destructor reports nothing
}

bool LdapClient::Connected() const { return socket_ && socket_->Connected(); }

LdapClientTransmission LdapClient::Transmission() const {
  if (!Connected()) return lctNone;
  return settings_.tls || layer_ ? lctEncrypted : lctPlain;
}

// Connection

bool LdapClient::OpenCandidate(const std::string& host, std::string port, bool given, bool discovered,
                               LdapConnectModes modes) {
  if (given && (port == "636" || port == "3269")) settings_.tls = true;
  if (discovered && (modes & ConnectMode(lccTlsFirst)) && port == "389" && !settings_.tls) {
    try {
      socket_ = CrtSocket::Open(host, "636", settings_.timeout, true, tls_);
      port = "636";
    } catch (const ENetSock&) {
      socket_.reset();
    }
  }
  if (!socket_) socket_ = CrtSocket::Open(host, port, settings_.timeout, settings_.tls, tls_);
  Reset(true);
  // A password bind asks whether the connection runs TLS: it does from here on when it was made so.
  settings_.tls = socket_->IsTls();
  if (!socket_->Connected() || (settings_.autoBind != lcbNone && !DoBind(settings_.autoBind))) {
    socket_.reset();
    return false;
  }
  settings_.targetHost = host;
  settings_.targetPort = port;
  return true;
}

bool LdapClient::Connect(LdapConnectModes modes, int delayMs) {
  if (socket_) return true;
  state_.resultError = 0;
  state_.resultString.clear();
  std::vector<std::string> candidates;
  const bool given = !settings_.targetHost.empty();
  if (given) {
    candidates.push_back(settings_.targetHost + ":" + settings_.targetPort);
  } else if (modes & ConnectMode(lccNoDiscovery)) {
    SetUnknownError("Connect: no TargetHost supplied");
    return false;
  } else {
    candidates = DiscoverCandidates(modes, delayMs);
    if (candidates.empty()) {
      SetUnknownError("Connect: no LDAP server found on this network");
      return false;
    }
  }
  seq_ = 0;
  for (const std::string& candidate : candidates) {
    const size_t colon = candidate.rfind(':');
    const std::string host = candidate.substr(0, colon);
    const std::string port = colon == std::string::npos ? "389" : candidate.substr(colon + 1);
    try {
      if (OpenCandidate(host, port, given, !given, modes)) return true;
    } catch (const std::exception& failure) {
      socket_.reset();
      SetUnknownError("Connect " + ExceptionClassName(failure) + ": " + std::string(MessageOf(failure)));
    }
  }
  if (state_.resultString.empty()) SetUnknownError("Connect: failed");
  return false;
}

bool LdapClient::EnsureConnected(std::string_view context) {
  if (Connected()) return true;
  return (socket_ || boundAs_ != lcbNone) && Reconnect(context);
}

void LdapClient::Reset(bool keepCache) {
  layer_.reset();
  seq_ = 0;
  bound_ = false;
  boundUser_.clear();
  buffer_.clear();
  bufferAt_ = 0;
  bufferEnd_ = 0;
  if (!keepCache) ClearServerCache();
}

bool LdapClient::Close() {
  bool sent = true;
  if (Connected()) {
    sent = CatchAllButForcedUnwind(
        [this] {
          WriteOrThrow(std::string_view("\x42\x00", 2));
          return true;
        },
        [] { return false; });
  }
  socket_.reset();
  Reset(false);
  return sent;
}

void LdapClient::CloseSocket() {
  if (socket_) socket_->Close();
  Reset(true);
}

bool LdapClient::Reconnect(std::string_view context) {
  if (reconnecting_) return false;
  if (!socket_ || boundAs_ == lcbNone) {
    SetUnknownError(std::string(context) + ": the connection is closed and no bind is known to redo");
    return false;
  }
  reconnecting_ = true;
  ++reconnections_;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{reconnecting_};
  Log(LogLevel::Debug, std::string(context) + ": reconnecting to " + settings_.targetHost + ":" + settings_.targetPort);
  Reset(true);
  socket_->Close();
  try {
    socket_ =
        CrtSocket::Open(settings_.targetHost, settings_.targetPort, settings_.timeout, settings_.tls, tls_);
  } catch (const std::exception& failure) {
    SetUnknownError("Reconnect: OpenBind raised " + ExceptionClassName(failure));
    return false;
  }
  try {
    return DoBind(boundAs_);
  } catch (const std::exception& failure) {
    SetUnknownError("Reconnect: DoBind raised " + ExceptionClassName(failure));
    return false;
  }
}

bool LdapClient::DoBind(LdapClientBound kind) {
  switch (kind) {
    case lcbPlain:
      return Bind();
    case lcbDigest:
      return BindSaslDigest(lastDigestAlgo_);
    case lcbKerberos:
      return BindSaslKerberos(lastAuthIdentity_);
    case lcbNone:
      break;
  }
  return false;
}

// Binds

bool LdapClient::ConnectForBind() { return Connect(kDefaultConnectModes, 500); }

bool LdapClient::Bind() {
  if (bound_ || !ConnectForBind()) return false;
  const SecretText password(settings_.password.str());
  if (!password.empty() && !settings_.tls && !settings_.allowUnsafePasswordBind)
    throw ELdap(std::string(ClassName()) + ".Bind with a password requires a TLS connection");
  // A name without a password is an unauthenticated bind that servers take as anonymous: it
  // must not pass for a login as that name.
  if (password.empty() && !settings_.userName.empty())
    throw ELdap(std::string(ClassName()) + ".Bind with a user name requires a password");
  SendAndReceive(SimpleBindRequest(version_, settings_.userName, password.str()).str());
  if (state_.resultCode != kLdapSuccess) return false;
  bound_ = true;
  boundAs_ = lcbPlain;
  boundUser_ = settings_.userName;
  return true;
}

bool LdapClient::BindSasl(const LdapSaslFactory& makeMechanism, LdapClientBound kind) {
  if (bound_ || !ConnectForBind()) return false;
  std::unique_ptr<LdapSaslMechanism> mechanism;
  std::string name = "SASL";
  try {
    mechanism = makeMechanism();
    name = mechanism->Name();
    std::string payload = SendAndReceive(SaslBindRequest(version_, name, mechanism->InitialResponse()).str());
    for (int round = 0; state_.resultCode == kLdapSaslBindInProgress; ++round) {
      if (round == kMaxSaslRounds) {
        SetUnknownError(name + ": too many rounds");
        return false;
      }
      const SecretText response(mechanism->Step(ServerSaslCredentials(payload)));
      payload = SendAndReceive(SaslBindRequest(version_, name, response.str()).str());
    }
    if (state_.resultCode != kLdapSuccess) return false;
    mechanism->Finish(ServerSaslCredentials(payload));
    layer_ = mechanism->TakeSecurityLayer();
  } catch (const ESaslBindFailure& failure) {
    SetUnknownError(std::string(MessageOf(failure)));
    return false;
  } catch (const ENetSock&) {
    throw;
  } catch (const ELdap&) {
    throw;
  } catch (const std::exception& failure) {
    SetUnknownError(name + ": " + std::string(MessageOf(failure)));
    return false;
  }
  bound_ = true;
  boundAs_ = kind;
  boundUser_ = mechanism->AuthenticatedUser();
  if (boundUser_.empty()) boundUser_ = settings_.userName;
  return true;
}

// Message exchange

SecretText LdapClient::BuildPacket(std::string_view request) {
  ++seq_;
  SecretText packet;
  packet.mutable_str().reserve(request.size() + 16);
  std::string& bytes = packet.mutable_str();
  const std::string id = BerInteger(ber::kInteger, seq_);
  AppendBerHeader(bytes, ber::kSequence, id.size() + request.size());
  bytes += id;
  bytes.append(request);
  if (!layer_) return packet;
  const size_t piece = layer_->MaxWrapInput();
  if (piece == 0) throw ELdap(std::string(ClassName()) + ".SendPacket: the security layer leaves no room for a message");
  SecretText framed;
  framed.mutable_str().reserve(packet.size() + (packet.size() / piece + 1) * 128);  // room for each wrapping
  for (size_t at = 0; at < packet.size(); at += piece) {
    const SecretText frame(layer_->Wrap(std::string_view(packet.str()).substr(at, piece)));
    if (frame.size() > layer_->MaxOutgoingFrame())
      throw ELdap(std::string(ClassName()) + ".SendPacket: a wrapped piece of " + std::to_string(frame.size()) +
                  " bytes exceeds the security layer's limit of " + std::to_string(layer_->MaxOutgoingFrame()));
    for (int shift = 24; shift >= 0; shift -= 8)
      framed.mutable_str().push_back(static_cast<char>(frame.size() >> shift));
    framed.mutable_str() += frame.str();
  }
  return framed;
}

// One write of a fresh packet; the socket result decides what happens on failure.
void LdapClient::WriteOrThrow(std::string_view request) {
  if (!socket_) throw ELdap(std::string(ClassName()) + ".SendPacket: not connected");
  const SecretText packet = BuildPacket(request);
  const NetResult result = socket_->Connected() ? socket_->Write(packet.str()) : NetResult::Closed;
  if (result != NetResult::Ok)
    throw ENetSock(std::string(ClassName()) + ".SendPacket(" + settings_.targetHost + ") failed " +
                       NetResultText(result),
                   result);
}

void LdapClient::SendPacket(std::string_view request) {
  try {
    WriteOrThrow(request);
    return;
  } catch (const ENetSock& failure) {
    if (failure.Result() != NetResult::Closed || reconnecting_) throw;
  }
  if (onDisconnect) {
    onDisconnect(*this);
  } else if (settings_.autoReconnect) {
    if (!Reconnect("SendPacket"))
      throw ELdap(std::string(ClassName()) + ".SendPacket: AutoReconnect failed as " + state_.resultString);
  }
  WriteOrThrow(request);
}

// A message may take the connection time-out twice over, and more for each byte that has
// arrived, the time it takes at the slowest rate a real link keeps: a large value comes through a
// slow branch link, while a server that trickles its answer a byte at a time cannot hold the
// client for ever, nor can one that announces a long message and then sends little of it. Nor can
// it hold the operation the message belongs to past that operation's own deadline.
void LdapClient::StartMessageDeadline() {
  // In 64 bits: a time-out of more than 12 days would overflow doubled as an int.
  messageDeadline_.emplace(int64_t{std::max(settings_.timeout, 1)} * 2, kSlowestLinkBytesPerSecond);
}

std::chrono::steady_clock::time_point LdapClient::MessageDeadline() const {
  return std::min(messageDeadline_ ? messageDeadline_->When() : std::chrono::steady_clock::time_point::max(),
                  operationDeadline_);
}

// Why a read found no bytes in time: the message's deadline passed, or the server was silent for
// the whole time-out.
std::string LdapClient::ReadTimeoutText() const {
  const std::string peer = settings_.targetHost + ":" + settings_.targetPort;
  if (std::chrono::steady_clock::now() >= MessageDeadline()) return "Timeout: " + peer + " is too slow to answer";
  return "Timeout: " + peer + " sent nothing for " + std::to_string(settings_.timeout) + " ms";
}

// Before each read: a read that started just before the deadline must not wait the whole
// connection time-out past it, nor a TLS record trickled a byte at a time outlast it.
void LdapClient::CheckMessageDeadline() const {
  const auto deadline = MessageDeadline();
  if (std::chrono::steady_clock::now() > deadline) throw ELdapTimeout(ReadTimeoutText());
  if (socket_) socket_->SetReadDeadline(deadline);
}

// One read, its bytes counted towards the message's deadline. The server cannot answer a request
// before it has taken it: while the request is still leaving over a slow link, a silence is not
// the server's, and the bytes it takes count as those that arrive.
NetResult LdapClient::ReadCounted(char* dest, size_t most, size_t& got) {
  for (;;) {
    CheckMessageDeadline();
    const NetResult result = socket_->ReadInto(dest, most, got);
    const auto now = std::chrono::steady_clock::now();
    if (messageDeadline_) messageDeadline_->Arrived(static_cast<int64_t>(got), now);
    if (result != NetResult::Timeout) return result;
    const int64_t taken = socket_->Taken();
    if (taken <= 0) return result;
    if (messageDeadline_) messageDeadline_->Arrived(taken, now);
  }
}

// Appends `count` bytes of the stream to `out` as they arrive: a length the server announces
// holds no memory before its bytes are there.
NetResult LdapClient::ReadFrameBytes(std::string& out, size_t count) {
  while (count) {
    const size_t at = out.size();
    out.resize(at + std::min(count, kReadChunk));
    size_t got = 0;
    const NetResult result = ReadCounted(out.data() + at, out.size() - at, got);
    out.resize(at + got);
    if (result != NetResult::Ok) return result;
    count -= got;
  }
  return NetResult::Ok;
}

void LdapClient::ReceivePacket() {
  bufferAt_ = 0;
  bufferEnd_ = 0;
  NetResult result = NetResult::NoSocket;
  if (socket_ && layer_) {
    std::string size;
    result = ReadFrameBytes(size, 4);
    if (result == NetResult::Ok) {
      const uint64_t length = BigEndianValue(size);
      if (length > kMaxSealedMessage) {
        result = NetResult::TooManyConnections;
      } else {
        std::string frame;
        result = ReadFrameBytes(frame, length);
        if (result == NetResult::Ok) {
          buffer_ = layer_->Unwrap(frame);
          bufferEnd_ = buffer_.size();
        }
      }
    }
  } else if (socket_) {
    // Sized once: a read fills part of it, and nothing is cleared or zeroed between reads.
    if (buffer_.size() < kReadChunk) buffer_.resize(kReadChunk);
    result = ReadCounted(buffer_.data(), kReadChunk, bufferEnd_);
  }
  if (bufferEnd_ == 0 && result == NetResult::Timeout) throw ELdapTimeout(ReadTimeoutText());
  if (bufferEnd_ == 0) {
    throw ELdap(std::string(ClassName()) + ".ReceivePacket: error #" + std::to_string(socket_ ? socket_->LastErrno() : 0) +
                " " + NetResultText(result) + " from " + settings_.targetHost + ":" + settings_.targetPort);
  }
}

void LdapClient::ReceiveBytes(char* dest, size_t count) {
  while (count) {
    if (bufferAt_ >= bufferEnd_) ReceivePacket();
    const size_t take = std::min(count, bufferEnd_ - bufferAt_);
    std::memcpy(dest, buffer_.data() + bufferAt_, take);
    bufferAt_ += take;
    dest += take;
    count -= take;
  }
}

void LdapClient::ReceiveAppend(std::string& out, size_t count) {
  while (count) {
    if (bufferAt_ >= bufferEnd_) ReceivePacket();
    const size_t take = std::min(count, bufferEnd_ - bufferAt_);
    out.append(buffer_, bufferAt_, take);
    bufferAt_ += take;
    count -= take;
  }
}

std::string LdapClient::ReceiveResponse() {
  receiveTimeout_.clear();
  if (!socket_) return {};
  try {
    StartMessageDeadline();
    unsigned char header[6];
    ReceiveBytes(reinterpret_cast<char*>(header), 1);
    if (header[0] != ber::kSequence) return {};  // only that byte is consumed
    ReceiveBytes(reinterpret_cast<char*>(header) + 1, 1);
    size_t length = header[1];
    size_t headerSize = 2;
    if (length & 0x80) {
      const size_t bytes = length & 0x7F;
      if (bytes == 0 || bytes > 4) throw ELdap("indefinite or oversized length");
      ReceiveBytes(reinterpret_cast<char*>(header) + 2, bytes);
      headerSize += bytes;
      length = BigEndianValue(std::string_view(reinterpret_cast<const char*>(header) + 2, bytes));
    }
    const size_t limit = layer_ ? kMaxSealedMessage : kMaxPlainMessage;
    if (length > limit) {
      Log(LogLevel::Error, std::string(ClassName()) + ": refused a message of " + std::to_string(length) +
                               " bytes from " + settings_.targetHost + ":" + settings_.targetPort + " (at most " +
                               std::to_string(limit) + ")");
      socket_->Close();  // its content is still on the way: the stream cannot be read any further
      return {};
    }
    std::string message(reinterpret_cast<char*>(header), headerSize);
    ReceiveAppend(message, length);
    return message;
  } catch (const ELdapTimeout& failure) {
    receiveTimeout_ = MessageOf(failure);
    DropCutMessage(MessageOf(failure));
  } catch (const std::exception& failure) {
    DropCutMessage(MessageOf(failure));
  }
  return {};
}

void LdapClient::DropCutMessage(std::string_view why) {
  Log(LogLevel::Debug, std::string(ClassName()) + ".ReceiveResponse: " + std::string(why));
  // A message cut, late or out of step leaves the stream where no answer to the next request
  // starts: the connection goes, and the next request takes the reconnection path.
  if (socket_) socket_->Close();
}

std::string_view LdapClient::DecodeResponse(std::string_view message, size_t& position) {
  const std::string_view payload = DecodeLdapResponse(message, position, seq_, state_);
  // A message that did not come in time says so: the server was slow or silent, not wrong.
  if (message.empty() && !receiveTimeout_.empty()) state_.resultString = receiveTimeout_;
  // Not the answer awaited (another id, no envelope): what follows on the stream is no answer of
  // ours either, and the next request would read this one's rest as its own.
  if (state_.responseCode < 0) DropCutMessage(state_.resultString);
  return payload;
}

std::string LdapClient::SendAndReceive(std::string_view request) {
  state_.referals.clear();
  SendPacket(request);
  const std::string message = ReceiveResponse();
  size_t position = 0;
  return std::string(DecodeResponse(message, position));
}

}  // namespace rz::ldap
