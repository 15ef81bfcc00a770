// The SASL digest mechanisms (DIGEST-MD5 and its SHA-2 variants): the server's challenge read,
// the client's response made, and the server's proof (rspauth) checked before a bind counts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_text.h"
#include "ldap/sasl/ldap_sasl.h"

namespace rz::ldap {

// The digest algorithms, in the order of their Python-visible ordinals.
enum class DigestAlgo : int {
  Undefined,
  Md5,
  Md5Sess,
  Sha256,
  Sha256Sess,
  Sha512_256,
  Sha512_256Sess,
  Sha3_256,
  Sha3_256Sess,
};
constexpr int kDigestAlgoCount = 9;

// "DIGEST-MD5", "DIGEST-SHA-256", "DIGEST-SHA-512-256", or empty for an algorithm that has no
// SASL mechanism.
std::string_view DigestMechanismName(DigestAlgo algo);
// The algorithm's identifier in messages ("daMD5_Sess").
std::string_view DigestAlgoIdentifier(DigestAlgo algo);

// The directives of a server's digest challenge that the client uses.
struct DigestChallenge {
  std::vector<std::string> realms;  // the one directive that may repeat
  std::string nonce;
  std::vector<std::string> qop;  // the offered qualities of protection; empty when not given
  std::string algorithm;         // as sent, empty when not given
  bool utf8 = false;             // charset=utf-8
};

// Reads a challenge: comma-separated name=value directives, values as tokens or quoted strings
// with backslash escapes. Throws ELdap on bad syntax, on a repeated directive other than realm,
// and on a challenge longer than kMaxDigestChallenge.
constexpr size_t kMaxDigestChallenge = 4096;
DigestChallenge ParseDigestChallenge(std::string_view text);

// The client's side of one digest exchange.
class SaslDigestMechanism : public LdapSaslMechanism {
 public:
  // `digestUri` is "ldap/" and the server's name; `makeCnonce` draws the client nonce (random
  // when not given).
  SaslDigestMechanism(DigestAlgo algo, std::string user, SecretText password, std::string digestUri,
                      std::function<std::string()> makeCnonce = {});

  std::string_view Name() const override;
  std::optional<std::string> InitialResponse() override { return std::nullopt; }
  // First the challenge, answered by the digest response; then, from servers that send their
  // proof in a bind still in progress, the rspauth, answered by nothing.
  std::string Step(std::string_view serverCredentials) override;
  void Finish(std::string_view serverCredentials) override;

 private:
  void CheckProof(std::string_view serverCredentials);

  enum class Stage { AwaitingChallenge, AwaitingProof, Proven };
  DigestAlgo algo_;
  std::string user_;
  SecretText password_;
  std::string digestUri_;
  std::function<std::string()> makeCnonce_;
  Stage stage_ = Stage::AwaitingChallenge;
  std::string expectedProof_;  // lower-case hexadecimal
};

// The response text and the proof the server must send back, for a parsed challenge.
struct DigestAnswer {
  std::string response;
  std::string expectedProof;
};
DigestAnswer MakeDigestAnswer(DigestAlgo algo, const DigestChallenge& challenge, std::string_view user,
                              const SecretText& password, std::string_view digestUri, std::string_view cnonce);

}  // namespace rz::ldap
