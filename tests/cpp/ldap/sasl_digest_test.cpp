// The SASL digest mechanisms: the challenge reader, responses against hashlib and the RFC's own
// example, and the server's proof deciding the bind.
#include "ldap/sasl/sasl_digest.h"

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include "common/text/ascii.h"
#include "ldap/failure_text.h"
#include "ldap/ldap_error.h"
#include "packages/test_support.h"

namespace rz::ldap {
namespace {

using test::FailureOf;

// The value of directive `name` in a response text made by the client (no commas in values).
std::string Directive(const std::string& response, const std::string& name) {
  // Returns what follows `name=` in the first comma-separated item that begins with it, quotes
  // included, so a realm comes back as "r" with its quotes. The prefix test uses rfind at position
  // 0.
  std::stringstream items(response);
  for (std::string item; std::getline(items, item, ',');)
    if (item.rfind(name + "=", 0) == 0) return item.substr(name.size() + 1);
  // An absent directive gives an empty string. The realm check in ResponsesMatchHashlib relies on
  // this for challenges that name no realm.
  return "";
}

// Fixing the client nonce as the last argument makes the whole response reproducible, so it can be
// compared in full. The response lists qop unquoted and counts nc=00000001 for the first use of
// the nonce. It repeats charset=utf-8 only because the challenge declared it.
TEST(SaslDigest, RfcExampleGivesItsResponseAndProof) {
  const DigestChallenge challenge = ParseDigestChallenge(
      "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,charset=utf-8");
  const DigestAnswer answer =
      MakeDigestAnswer(DigestAlgo::Md5Sess, challenge, "chris", SecretText{std::string_view("secret")},
                       "imap/elwood.innosoft.com", "OA6MHXh6VqTrRk");
  EXPECT_EQ(answer.response,
            "username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",cnonce=\"OA6MHXh6VqTrRk\","
            "nc=00000001,qop=auth,digest-uri=\"imap/elwood.innosoft.com\","
            "response=d388dad90d4bbd760a152321f2143af7,charset=utf-8");
  // expectedProof is the value the server's rspauth must carry; TheServersProofDecidesTheBind
  // checks Finish against it.
  EXPECT_EQ(answer.expectedProof, "ea40f60335c427b5527b84dbabcdfffd");
}

// The expected response and proof for each case come from digest_oracle.py, computed apart from
// MakeDigestAnswer. The cases cover the three session algorithms, challenges with and without a
// realm, and user, realm and password bytes of several kinds.
TEST(SaslDigest, ResponsesMatchHashlib) {
  struct Case {
    DigestAlgo algo;
    const char* hashName;
    const char* user;
    const char* realm;  // empty: the challenge names none
    const char* password;
  };
  const std::vector<Case> cases = {
      {DigestAlgo::Md5Sess, "md5", "alice", "example.test", "pw"},
      {DigestAlgo::Md5Sess, "md5", "jos\xc3\xa9", "r\xc3\xa9gion", "caf\xc3\xa9"},  // Latin-1 hashed
      {DigestAlgo::Md5Sess, "md5", "bob", "", "\xe2\x82\xac uro"},                  // stays UTF-8
      // No UTF-8 (overlong, cut short, an encoded surrogate): the bytes as they are.
      {DigestAlgo::Md5Sess, "md5", "\xc0\xaf\xc3\xa9", "r\xc3", "\xed\xa0\x80\xc3\xa9"},
      {DigestAlgo::Sha256Sess, "sha256", "alice", "example.test", "pw"},
      {DigestAlgo::Sha256Sess, "sha256", "jos\xc3\xa9", "", "caf\xc3\xa9"},
      {DigestAlgo::Sha512_256Sess, "sha512_256", "alice", "example.test", "pw"},
      {DigestAlgo::Sha512_256Sess, "sha512_256", "bob", "", "\xe2\x82\xac"},
  };
  // Shared by every case and written into each oracle line, so the script and MakeDigestAnswer
  // hash the same nonce, client nonce and digest-uri.
  const std::string nonce = "n0nce+/=", cnonce = "c1ient", uri = "ldap/dc1.example.test";
  testing::ScratchDir dir;
  std::string lines;
  // One tab-separated line per case in the order hash name, user, realm, password, nonce, cnonce,
  // uri. An empty realm leaves two tabs side by side.
  for (const Case& c : cases)
    lines += std::string(c.hashName) + "\t" + c.user + "\t" + c.realm + "\t" + c.password + "\t" + nonce + "\t" +
             cnonce + "\t" + uri + "\n";
  testing::WriteFile(dir / "cases.txt", lines);
  // The script's standard output is read as two words per case, response then proof, in the order
  // of the file's lines. A short output leaves the remaining strings empty, and those cases fail.
  std::stringstream oracle(
      testing::RunPython(testing::ReadFile(RZ_SOURCE_DIR "/tests/cpp/ldap/digest_oracle.py"), dir / "cases.txt"));
  for (const Case& c : cases) {
    std::string response, proof;
    oracle >> response >> proof;
    // The challenge offers both auth and auth-int. A realm directive is appended only when the
    // case has one.
    std::string text = "nonce=\"" + nonce + "\",qop=\"auth,auth-int\"";
    if (*c.realm) text += ",realm=\"" + std::string(c.realm) + "\"";
    const DigestAnswer answer = MakeDigestAnswer(c.algo, ParseDigestChallenge(text), c.user,
                                                 SecretText{std::string_view(c.password)}, uri, cnonce);
    SCOPED_TRACE(std::string(c.hashName) + " " + c.user);
    EXPECT_EQ(Directive(answer.response, "response"), response);
    EXPECT_EQ(answer.expectedProof, proof);
    // With no realm in the challenge the response must carry no realm directive at all; otherwise
    // the realm is echoed inside quotes.
    EXPECT_EQ(Directive(answer.response, "realm"), *c.realm ? "\"" + std::string(c.realm) + "\"" : "");
  }
}

// The challenge has leading spaces and empty items, spaces around '=', two realms, backslash
// escapes inside quotes, an upper-case NONCE, qop with inner spaces, an unknown stale directive
// and a trailing comma.
TEST(SaslDigest, ChallengeSyntax) {
  const DigestChallenge challenge = ParseDigestChallenge(
      " , realm = \"one\" ,,realm=\"t\\\"w\\\\o\",NONCE=\"a\\bc\", qop=\" auth-int , auth \" ,stale=true,"
      "Charset=UTF-8,algorithm=md5-sess,");
  EXPECT_EQ(challenge.realms, (std::vector<std::string>{"one", "t\"w\\o"}));
  // The quoted text a\bc gives abc: a backslash keeps only the character after it.
  EXPECT_EQ(challenge.nonce, "abc");
  // The qop entries are trimmed of surrounding spaces and kept in the order the server gave.
  EXPECT_EQ(challenge.qop, (std::vector<std::string>{"auth-int", "auth"}));
  EXPECT_EQ(challenge.algorithm, "md5-sess");
  // Both the directive name Charset and the value UTF-8 differ in case from charset=utf-8, yet
  // utf8 is set.
  EXPECT_TRUE(challenge.utf8);

  // Malformed cases are an open quote, a backslash at the end, a name without '=', an empty name,
  // and two items with no comma between them. A nonce or qop given twice fails with its own
  // message, and NONCE counts as a repeat of nonce. The last text is longer than
  // kMaxDigestChallenge.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"nonce=\"abc", "Digest: malformed challenge"},
      {"nonce=\"abc\\", "Digest: malformed challenge"},
      {"nonce", "Digest: malformed challenge"},
      {"=abc", "Digest: malformed challenge"},
      {"nonce=\"a\" qop=auth", "Digest: malformed challenge"},
      {"nonce=a,qop=auth,NONCE=b", "Digest: repeated nonce in challenge"},
      {"nonce=a,qop=auth,qop=auth-int", "Digest: repeated qop in challenge"},
      {"nonce=\"" + std::string(kMaxDigestChallenge, 'x') + "\"", "Digest: challenge too long"},
  };
  // FailureOf gives the failure text, or "no failure" when nothing is thrown. Only the first 40
  // characters of the challenge are printed, so the long case stays readable.
  for (const auto& [text, message] : bad)
    EXPECT_EQ(FailureOf([&text = text] { ParseDigestChallenge(text); }), message) << text.substr(0, 40);
}

// Each row pairs the algorithm asked for with a challenge and the failure from parsing or from
// MakeDigestAnswer. An empty message marks a challenge that must be accepted.
TEST(SaslDigest, ChallengesTheClientRefuses) {
  const std::vector<std::tuple<DigestAlgo, std::string, std::string>> cases = {
      {DigestAlgo::Md5Sess, "realm=r,qop=auth", "Digest: challenge without nonce"},
      {DigestAlgo::Md5Sess, "nonce=n,qop=\"auth-int,auth-conf\"", "Digest: the server does not offer qop=auth"},
      {DigestAlgo::Md5Sess, "nonce=n,algorithm=md5", "Digest: unexpected algorithm md5"},
      {DigestAlgo::Sha256Sess, "nonce=n,algorithm=md5-sess", "Digest: unexpected algorithm md5-sess"},
      {DigestAlgo::Sha512_256Sess, "nonce=n,algorithm=SHA-256-sess", "Digest: unexpected algorithm SHA-256-sess"},
      {DigestAlgo::Md5, "nonce=n", "Digest: no SASL mechanism for daMD5"},
      // accepted: no qop means authentication, the algorithm is compared without case
      {DigestAlgo::Md5Sess, "nonce=n", ""},
      {DigestAlgo::Sha256Sess, "nonce=n,algorithm=sha-256-SESS", ""},
      {DigestAlgo::Sha512_256Sess, "nonce=n,algorithm=SHA-512-256-sess", ""},
  };
  for (const auto& [algo, text, message] : cases) {
    const std::string failure = FailureOf([&algo = algo, &text = text] {
      MakeDigestAnswer(algo, ParseDigestChallenge(text), "u", SecretText{std::string_view("p")}, "ldap/h", "c");
    });
    // An empty expected message stands for "no failure".
    EXPECT_EQ(failure, message.empty() ? "no failure" : message) << text;
  }
}

// Backslashes and double quotes in the user, realm, nonce and client nonce come out
// backslash-escaped in the response. The realm and nonce arrive escaped, are unescaped by the
// parser and escaped again.
TEST(SaslDigest, QuotedValuesAreEscapedInTheResponse) {
  const DigestAnswer answer =
      MakeDigestAnswer(DigestAlgo::Md5Sess, ParseDigestChallenge("realm=\"a\\\\b\",nonce=\"x\\\"y\""),
                       "cn=\"q\",dc=a\\b", SecretText{std::string_view("p")}, "ldap/h", "c\"n");
  // Only the quoted directives before ",nc=" are compared.
  EXPECT_EQ(answer.response.substr(0, answer.response.find(",nc=")),
            "username=\"cn=\\\"q\\\",dc=a\\\\b\",realm=\"a\\\\b\",nonce=\"x\\\"y\",cnonce=\"c\\\"n\"");
  // The challenge named no charset, so the response names none either.
  EXPECT_EQ(answer.response.find("charset"), std::string::npos);
}

// The exchange as a bind drives it, with the server's proof in the final answer or in a bind
// still in progress.
TEST(SaslDigest, TheServersProofDecidesTheBind) {
  const std::string challenge = "realm=\"r\",nonce=\"n\",qop=\"auth\",charset=utf-8,algorithm=md5-sess";
  // Each case builds a new mechanism, because a mechanism carries its state from Step to Finish.
  // The callback supplies the client nonce "c", which lets the proof below be computed ahead of
  // time.
  const auto fresh = [] {
    return SaslDigestMechanism(DigestAlgo::Md5Sess, "u", SecretText{std::string_view("p")}, "ldap/h",
                               [] { return "c"; });
  };
  // The server's final text: "rspauth=" followed by the proof MakeDigestAnswer derives from the
  // same challenge, user, password, digest-uri and client nonce.
  const std::string proof = "rspauth=" + MakeDigestAnswer(DigestAlgo::Md5Sess, ParseDigestChallenge(challenge), "u",
                                                          SecretText{std::string_view("p")}, "ldap/h", "c")
                                             .expectedProof;
  {
    SaslDigestMechanism mechanism = fresh();
    EXPECT_EQ(mechanism.Name(), "DIGEST-MD5");
    // There is no initial response; the exchange starts with the server's challenge.
    EXPECT_FALSE(mechanism.InitialResponse());
    EXPECT_NE(mechanism.Step(challenge).find(",response="), std::string::npos);
    // The proof arrives with the bind's final result, and Finish checks it.
    EXPECT_NO_THROW(mechanism.Finish(proof));
  }
  {
    // The proof arrives in a further challenge instead. Step answers it with an empty response,
    // and Finish("") succeeds because the proof is already checked. Any challenge after that
    // fails.
    SaslDigestMechanism mechanism = fresh();
    mechanism.Step(challenge);
    EXPECT_EQ(mechanism.Step(proof), "");
    EXPECT_NO_THROW(mechanism.Finish(""));
    EXPECT_EQ(FailureOf([&] { mechanism.Step(challenge); }), "Digest: unexpected challenge after the server's proof");
  }
  // Upper-cases only the hex after the 8-character "rspauth=" prefix; the first row below expects
  // Finish to accept it.
  std::string upper = proof;
  for (size_t i = 8; i < upper.size(); ++i) upper[i] = ToUpperAscii(upper[i]);
  // An empty text or an empty rspauth fails as missing. Thirty-two zeros, or the proof without its
  // last character, fails as wrong.
  const std::vector<std::pair<std::string, std::string>> finals = {
      {upper, "no failure"},
      {"", "Digest: the server sent no rspauth"},
      {"rspauth=", "Digest: the server sent no rspauth"},
      {"rspauth=" + std::string(32, '0'), "Digest: wrong rspauth: the server does not know the password"},
      {proof.substr(0, proof.size() - 1), "Digest: wrong rspauth: the server does not know the password"},
  };
  for (const auto& [answer, message] : finals) {
    SaslDigestMechanism mechanism = fresh();
    mechanism.Step(challenge);
    EXPECT_EQ(FailureOf([&, &answer = answer] { mechanism.Finish(answer); }), message) << answer;
  }
  SaslDigestMechanism skipped = fresh();
  // Finish before any Step fails, since no challenge was ever answered.
  EXPECT_EQ(FailureOf([&] { skipped.Finish(proof); }), "Digest: the bind ended before the digest exchange");
  // Built without a nonce callback; only the mechanism name, which follows the algorithm, is
  // checked.
  SaslDigestMechanism sha(DigestAlgo::Sha512_256Sess, "u", SecretText{std::string_view("p")}, "ldap/h");
  EXPECT_EQ(sha.Name(), "DIGEST-SHA-512-256");
}

}  // namespace
}  // namespace rz::ldap
