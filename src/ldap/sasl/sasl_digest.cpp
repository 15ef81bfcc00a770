// The SASL digest mechanisms: the challenge reader, the response, and the server's proof.
#include "ldap/sasl/sasl_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "common/random_text.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/text/string_array.h"
#include "common/text/utf8.h"
#include "crypto/digest.h"
#include "ldap/ldap_error.h"

namespace rz::ldap {
namespace {

// One row of facts for each DigestAlgo. An empty mechanism makes MakeDigestAnswer refuse the
// algorithm, and challengeAlgorithm is what a challenge's algorithm directive must match, ignoring
// case.
struct AlgoFacts {
  std::string_view identifier;
  std::string_view mechanism;  // empty: no SASL mechanism
  std::string_view challengeAlgorithm;
  std::optional<crypto::HashAlgorithm> digest;
};

// Facts indexes these rows by the enum's ordinal, so the rows must stay in the order of the
// DigestAlgo enumerators. Only the _Sess rows that carry a mechanism name can be used in a bind.
constexpr std::array<AlgoFacts, kDigestAlgoCount> kAlgos = {{
    {"daUndefined", "", "", std::nullopt},
    {"daMD5", "", "", crypto::HashAlgorithm::Md5},
    {"daMD5_Sess", "DIGEST-MD5", "md5-sess", crypto::HashAlgorithm::Md5},
    {"daSHA256", "", "", crypto::HashAlgorithm::Sha256},
    {"daSHA256_Sess", "DIGEST-SHA-256", "SHA-256-sess", crypto::HashAlgorithm::Sha256},
    {"daSHA512_256", "", "", crypto::HashAlgorithm::Sha512_256},
    {"daSHA512_256_Sess", "DIGEST-SHA-512-256", "SHA-512-256-sess", crypto::HashAlgorithm::Sha512_256},
    {"daSHA3_256", "", "", crypto::HashAlgorithm::Sha3_256},
    {"daSHA3_256_Sess", "", "", crypto::HashAlgorithm::Sha3_256},
}};

// An ordinal outside the table falls back to row 0. For example, a value of 12 is at least 9, so
// it gives the daUndefined row, whose empty mechanism then fails in MakeDigestAnswer. A negative
// ordinal becomes a huge size_t and takes the same path.
const AlgoFacts& Facts(DigestAlgo algo) {
  const auto index = static_cast<size_t>(algo);
  return kAlgos.at(index < kAlgos.size() ? index : 0);
}

// Every digest failure gets the "Digest: " prefix and goes out as ESaslBindFailure, so the bind
// fails with this text.
[[noreturn]] void Fail(const std::string& why) { throw ESaslBindFailure("Digest: " + why); }

constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A token character of the directive grammar: visible ASCII but no separator.
constexpr bool IsTokenChar(char c) {
  // Bytes of 0x80 and above are refused whether char is signed or not. When signed they fall below
  // ' ', and when unsigned they reach 0x7f or more.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Reads the text from left to right once. pos_ only moves forward, and each Next consumes one
// directive together with its trailing comma.
class ChallengeReader {
 public:
  explicit ChallengeReader(std::string_view text) : text_(text) {}

  // The next directive, or false at the end of the text.
  bool Next(std::string& name, std::string& value) {
    while (pos_ < text_.size() && (IsSpace(text_[pos_]) || text_[pos_] == ',')) ++pos_;
    // Leading blanks and commas are skipped, so empty list elements such as ",," and a trailing
    // comma are accepted.
    if (pos_ == text_.size()) return false;
    // The name is lowered so that "Nonce" and "NONCE" both match "nonce".
    name = LowerAscii(Token());
    if (name.empty()) Fail("malformed challenge");
    SkipSpaces();
    if (!Take('=')) Fail("malformed challenge");
    SkipSpaces();
    value = pos_ < text_.size() && text_[pos_] == '"' ? Quoted() : std::string(Token());
    SkipSpaces();
    // Only a comma or the end may follow a value. For example, "a=b c=d" fails because 'c' is not
    // a comma.
    if (pos_ < text_.size() && !Take(',')) Fail("malformed challenge");
    return true;
  }

 private:
  std::string_view Token() {
    const size_t start = pos_;
    while (pos_ < text_.size() && IsTokenChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // Called with pos_ on the opening quote. A backslash takes the next character literally. An
  // unterminated string, or one that ends in a lone backslash, falls through to Fail.
  std::string Quoted() {
    std::string value;
    for (++pos_; pos_ < text_.size(); ++pos_) {
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return value;
      }
      if (c == '\\') {
        if (++pos_ == text_.size()) break;
        c = text_[pos_];
      }
      value += c;
    }
    Fail("malformed challenge");
  }
  void SkipSpaces() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool Take(char c) {
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// For example, "auth, auth-int,," gives {"auth", "auth-int"}: items are trimmed and empty ones
// dropped.
std::vector<std::string> SplitList(std::string_view list) {
  return SplitText(list, ',', SplitEmpty::Drop, TrimSet::Whitespace);
}

// The text as ISO 8859-1 when every character of it has a code there; otherwise (or when it is
// no valid UTF-8) unchanged. Servers hash such names and passwords in that form.
void ToLatin1WherePossible(std::string_view utf8, SecretText& out) {
  // The text is built in its own buffer so that, on the first character above 0xFF or on invalid
  // UTF-8, out receives the original bytes with no partial Latin-1 mixed in. For example, "é"
  // (U+00E9) becomes the single byte 0xE9, while any "€" keeps the whole text in UTF-8.
  SecretText latin1;
  latin1.mutable_str().reserve(utf8.size());  // never grows past this
  for (size_t i = 0; i < utf8.size();) {
    const Utf8Char character = DecodeUtf8(utf8, i);
    if (!character.valid || character.code > 0xFF) {
      out.Append(utf8);
      return;
    }
    latin1.mutable_str() += static_cast<char>(character.code);
    i += character.length;
  }
  out.Append(latin1.str());
}

// The digest of a secret is as good as the secret to the server: it lives wiped too.
SecretText Hash(crypto::HashAlgorithm algorithm, std::string_view data) {
  // The buffer is sized for OpenSSL's largest digest and cut down to the real length after
  // hashing.
  SecretText output(std::string(EVP_MAX_MD_SIZE, '\0'));
  unsigned int length = 0;
  using MdPtr = std::unique_ptr<EVP_MD, crypto::ossl::Deleter<EVP_MD, EVP_MD_free>>;
  MdPtr md = crypto::ossl::Made<MdPtr>(EVP_MD_fetch, nullptr, crypto::DigestName(algorithm), nullptr);
  auto* digest = reinterpret_cast<unsigned char*>(output.mutable_str().data());
  if (!md || !crypto::ossl::Held(EVP_Digest, data.data(), data.size(), digest, &length, md.get(), nullptr))
    Fail(std::string("no ") + crypto::DigestName(algorithm) + " digest available");
  output.mutable_str().resize(length);
  return output;
}

// The hex is lower-case, which is why CheckProof lowers the server's rspauth before comparing.
std::string HashHex(crypto::HashAlgorithm algorithm, std::string_view data) {
  return HexLower(Hash(algorithm, data).str());
}

// A quoted-string value with its quotes and backslashes escaped.
std::string Quote(std::string_view value) {
  // For example, a"b becomes "a\"b".
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// The nonce count is fixed because each mechanism answers exactly one challenge.
constexpr std::string_view kNonceCount = "00000001";
constexpr std::string_view kQop = "auth";

}  // namespace

std::string_view DigestMechanismName(DigestAlgo algo) { return Facts(algo).mechanism; }

std::string_view DigestAlgoIdentifier(DigestAlgo algo) { return Facts(algo).identifier; }

// The length limit is checked before any parsing. Every name except realm, known or not, may
// appear only once. Unknown directives are otherwise ignored, and a charset other than utf-8
// leaves utf8 false.
DigestChallenge ParseDigestChallenge(std::string_view text) {
  if (text.size() > kMaxDigestChallenge) Fail("challenge too long");
  DigestChallenge challenge;
  std::set<std::string> seen;
  ChallengeReader reader(text);
  std::string name, value;
  while (reader.Next(name, value)) {
    if (name == "realm") {
      challenge.realms.push_back(value);
      continue;
    }
    if (!seen.insert(name).second) Fail("repeated " + name + " in challenge");
    if (name == "nonce")
      challenge.nonce = value;
    else if (name == "qop")
      challenge.qop = SplitList(value);
    else if (name == "algorithm")
      challenge.algorithm = value;
    else if (name == "charset")
      challenge.utf8 = SameTextAscii(value, "utf-8");
  }
  return challenge;
}

DigestAnswer MakeDigestAnswer(DigestAlgo algo, const DigestChallenge& challenge, std::string_view user,
                              const SecretText& password, std::string_view digestUri, std::string_view cnonce) {
  const AlgoFacts& facts = Facts(algo);
  // The check on mechanism also guards *facts.digest below, since only row 0 lacks a digest and
  // its mechanism is empty.
  if (facts.mechanism.empty()) Fail("no SASL mechanism for " + std::string(facts.identifier));
  if (challenge.nonce.empty()) Fail("challenge without nonce");
  // No qop directive means the server offers authentication alone.
  if (!challenge.qop.empty() &&
      std::none_of(challenge.qop.begin(), challenge.qop.end(), [](const std::string& q) { return q == kQop; }))
    Fail("the server does not offer qop=auth");
  // An absent algorithm is accepted. Otherwise it must match ignoring case, so "MD5-SESS" matches
  // "md5-sess".
  if (!challenge.algorithm.empty() && !SameTextAscii(challenge.algorithm, facts.challengeAlgorithm))
    Fail("unexpected algorithm " + challenge.algorithm);
  // Only the first realm is used. With no realm the hashed secret is "user::password", and the
  // response then omits realm.
  const std::string realm = challenge.realms.empty() ? std::string() : challenge.realms.front();

  SecretText secret;  // user:realm:password, then its hash
  ToLatin1WherePossible(user, secret);
  secret.Append(":");
  ToLatin1WherePossible(realm, secret);
  secret.Append(":");
  ToLatin1WherePossible(password.str(), secret);
  // A1 is the raw digest bytes of the secret, not hex, followed by ":nonce:cnonce". Each
  // intermediate value is wiped as soon as the next one is made.
  SecretText a1 = Hash(*facts.digest, secret.str());
  secret.Wipe();
  a1.Append(":").Append(challenge.nonce).Append(":").Append(cnonce);
  const SecretText a1Hex{HashHex(*facts.digest, a1.str())};
  a1.Wipe();

  // Builds H(hex A1 : nonce : nc : cnonce : qop : hex H(A2)). The two results differ only in A2.
  const auto kd = [&](std::string_view a2) {
    SecretText input(a1Hex);
    input.Append(":")
        .Append(challenge.nonce)
        .Append(":")
        .Append(kNonceCount)
        .Append(":")
        .Append(cnonce)
        .Append(":")
        .Append(kQop)
        .Append(":")
        .Append(HashHex(*facts.digest, a2));
    return HashHex(*facts.digest, input.str());
  };
  DigestAnswer answer;
  // The proof the server must return uses A2 ":" + uri, while the client's response uses
  // "AUTHENTICATE:" + uri.
  answer.expectedProof = kd(":" + std::string(digestUri));
  std::string& response = answer.response;
  response = "username=" + Quote(user);
  if (!challenge.realms.empty()) response += ",realm=" + Quote(realm);
  response += ",nonce=" + Quote(challenge.nonce) + ",cnonce=" + Quote(cnonce) + ",nc=" + std::string(kNonceCount) +
              ",qop=" + std::string(kQop) + ",digest-uri=" + Quote(digestUri) +
              ",response=" + kd("AUTHENTICATE:" + std::string(digestUri));
  // charset=utf-8 is echoed only when the server offered it.
  if (challenge.utf8) response += ",charset=utf-8";
  return answer;
}

SaslDigestMechanism::SaslDigestMechanism(DigestAlgo algo, std::string user, SecretText password, std::string digestUri,
                                         std::function<std::string()> makeCnonce)
    : algo_(algo),
      user_(std::move(user)),
      password_(std::move(password)),
      digestUri_(std::move(digestUri)),
      makeCnonce_(std::move(makeCnonce)) {
  // An empty function is replaced, so Step can always call makeCnonce_.
  if (!makeCnonce_) makeCnonce_ = [] { return RandomHex(16); };
}

std::string_view SaslDigestMechanism::Name() const { return DigestMechanismName(algo_); }

std::string SaslDigestMechanism::Step(std::string_view serverCredentials) {
  switch (stage_) {
    case Stage::AwaitingChallenge: {
      DigestAnswer answer =
          MakeDigestAnswer(algo_, ParseDigestChallenge(serverCredentials), user_, password_, digestUri_, makeCnonce_());
      // The password is not needed again, because the stage moves past AwaitingChallenge and never
      // returns.
      password_.Wipe();  // not needed any more, whatever comes next
      expectedProof_ = std::move(answer.expectedProof);
      stage_ = Stage::AwaitingProof;
      return std::move(answer.response);
    }
    case Stage::AwaitingProof:
      // Some servers send rspauth in a bind still in progress. It is checked here and answered
      // with empty credentials.
      CheckProof(serverCredentials);
      return {};
    case Stage::Proven:
      break;
  }
  // Only the Proven stage reaches this point, so a challenge after the proof always fails.
  Fail("unexpected challenge after the server's proof");
}

// If Step already checked the proof, the stage is Proven and the success credentials, even empty
// ones, are not examined.
void SaslDigestMechanism::Finish(std::string_view serverCredentials) {
  if (stage_ == Stage::AwaitingChallenge) Fail("the bind ended before the digest exchange");
  if (stage_ == Stage::AwaitingProof) CheckProof(serverCredentials);
}

void SaslDigestMechanism::CheckProof(std::string_view serverCredentials) {
  std::string proof;
  // Oversized credentials are not parsed, so proof stays empty and the check fails as "no
  // rspauth". If rspauth repeats, the last one wins.
  if (serverCredentials.size() <= kMaxDigestChallenge) {
    ChallengeReader reader(serverCredentials);
    std::string name, value;
    while (reader.Next(name, value))
      if (name == "rspauth") proof = LowerAscii(value);
  }
  if (proof.empty()) Fail("the server sent no rspauth");
  // The length must match first because CRYPTO_memcmp compares a fixed count of bytes, and it does
  // so in time that does not depend on where the bytes differ.
  if (proof.size() != expectedProof_.size() || CRYPTO_memcmp(proof.data(), expectedProof_.data(), proof.size()) != 0)
    Fail("wrong rspauth: the server does not know the password");
  stage_ = Stage::Proven;
}

}  // namespace rz::ldap
