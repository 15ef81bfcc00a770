// The SASL GSSAPI mechanism against a real KDC and a python-gssapi acceptor playing the server:
// the layer negotiation table, the sealing layer, credentials and channel bindings, and servers
// that end the exchange early.
#include "ldap/sasl/sasl_gssapi.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/text/encoding.h"
#include "kerberos/principal_names.h"
#include "ldap/ber/ber_writer.h"
#include "ldap/failure_text.h"
#include "ldap/ldap_error.h"

namespace rz::ldap {
namespace {

// An empty byte string becomes "-", so every command and answer word is present; Bytes maps "-"
// back to empty.
std::string Hex(std::string_view bytes) { return bytes.empty() ? "-" : HexLower(bytes); }

std::string Bytes(const std::string& hex) {
  std::string bytes;
  if (hex == "-") return bytes;
  // Reads two hex digits per byte, and a trailing odd digit is ignored. For example, "0a1" gives
  // the single byte 0x0a.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// The acceptor script as a child process, one command line in, one answer line out.
class Acceptor {
 public:
  // Starts gssapi_acceptor.py with its stdin and stdout on two pipes. The parent keeps the write
  // end of one and the read end of the other and closes the rest.
  Acceptor() {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::abort();
    // An overwrite flag of 0 keeps any RZ_SOURCE_DIR already set; the child inherits the variable.
    setenv("RZ_SOURCE_DIR", RZ_SOURCE_DIR, 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      execl("/usr/bin/python3", "python3", RZ_SOURCE_DIR "/tests/cpp/ldap/gssapi_acceptor.py", nullptr);
      // Reached only when execl fails. _exit ends the child without returning into the test's
      // code.
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = fdopen(toChild[1], "w");
    out_ = fdopen(fromChild[0], "r");
    // The first line is "ready", the Kerberos config file, the ticket cache, and the test
    // principal's user and password.
    std::istringstream ready(ReadLine());
    std::string word, config, cache;
    ready >> word >> config >> cache >> user >> password;
    if (word != "ready") ADD_FAILURE() << "the acceptor did not start";
    // Every Kerberos call of this process uses the test's KDC and ticket cache.
    setenv("KRB5_CONFIG", config.c_str(), 1);
    setenv("KRB5CCNAME", cache.c_str(), 1);
  }
  // Closes both pipe ends before waiting for the child to exit.
  ~Acceptor() {
    fclose(in_);
    fclose(out_);
    waitpid(pid_, nullptr, 0);
  }

  // Sends one command line and blocks until the answer line arrives.
  std::string Ask(const std::string& line) {
    fprintf(in_, "%s\n", line.c_str());
    fflush(in_);
    return ReadLine();
  }
  void NewContext(const std::string& channelBinding = "") {
    // "new" starts a fresh acceptor context, passing the channel binding in hex when one is given.
    EXPECT_EQ(Ask("new" + (channelBinding.empty() ? "" : " " + Hex(channelBinding))), "ok");
  }
  // One acceptor step: its output token, and whether its context is complete.
  std::pair<std::string, bool> Accept(std::string_view token) {
    // The answer is the output token in hex ("-" for none) and "1" when the context is complete. A
    // first word of "error" means the acceptor failed.
    std::istringstream answer(Ask("accept " + Hex(token)));
    std::string output, complete;
    answer >> output >> complete;
    EXPECT_NE(output, "error") << answer.str();
    return {Bytes(output), complete == "1"};
  }
  std::string Wrap(std::string_view message, bool seal) {
    // The flag 1 asks the acceptor to seal the message; 0 leaves it only signed.
    return Bytes(Ask(std::string("wrap ") + (seal ? "1 " : "0 ") + Hex(message)));
  }
  std::pair<std::string, bool> Unwrap(std::string_view token) {
    std::istringstream answer(Ask("unwrap " + Hex(token)));
    std::string message, sealed;
    answer >> message >> sealed;
    // Besides the message, reports whether the token was sealed.
    return {Bytes(message), sealed == "1"};
  }

  // Set from the acceptor's ready line; Request and the expected user names use them.
  std::string user, password;

 private:
  // At end of input or on error the answer is empty. A line longer than the buffer would be split
  // across two reads.
  std::string ReadLine() {
    char buffer[65536];
    if (!fgets(buffer, sizeof buffer, out_)) return "";
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

using test::FailureOf;

// Without the password the mechanism must take its credentials from the ticket cache named by
// KRB5CCNAME.
SaslGssapiRequest Request(const Acceptor& acceptor, bool withPassword = true) {
  SaslGssapiRequest request;
  request.spn = "ldap/localhost@RZTEST.LOCAL";
  request.user = acceptor.user;
  if (withPassword) request.password = SecretText{acceptor.password};
  return request;
}

// The server's credentials in the form some servers use: [7] { [3] { mechanism, token } }.
std::string WrappedForm(std::string_view token) {
  // Some servers wrap their token this way, and Establish can send this form so the mechanism has
  // to accept both.
  return BerElement(0xA7, BerElement(0xA3, BerElement(ber::kOctetString, "GSSAPI") + BerElement(0x87, token)));
}

// Runs the context exchange up to the server's layer offer; the mechanism is then waiting for it.
void Establish(Acceptor& acceptor, SaslGssapiMechanism& mechanism, bool wrappedForm = false) {
  // Fails the test unless the acceptor completes its context from the single initial token. Step
  // then answers the server's token with an empty response, and the mechanism waits for the layer
  // offer.
  const auto [reply, complete] = acceptor.Accept(*mechanism.InitialResponse());
  ASSERT_TRUE(complete);
  EXPECT_EQ(mechanism.Step(wrappedForm ? WrappedForm(reply) : reply), "");
}

TEST(SaslGssapi, LayerNegotiation) {
  kerberos::SetKeepWholeRealmAsDomain(true);
  Acceptor acceptor;
  // A row gives the server's offer, whether the bind runs over TLS, whether the server's token
  // comes wrapped, and the authorization id. It then gives the expected choice or the expected
  // failure text, and whether a sealing layer results.
  struct Case {
    std::string offer;
    bool overTls;
    bool wrappedForm;
    std::string authzId;
    std::string answer;  // or the failure
    bool sealed;
  };
  // The four-byte all-zero value used both as an offer and as an expected choice.
  const std::string none(4, '\0');
  const std::vector<Case> cases = {
      {std::string("\x07\x10\x00\x00", 4), false, false, "", std::string("\x04\x01\x00\x00", 4), true},
      {std::string("\x07\x10\x00\x00", 4), true, false, "", none, false},
      {std::string("\x04\x00\x80\x00", 4), false, false, "", std::string("\x04\x00\x80\x00", 4), true},
      {std::string("\x04\x00\x80\x00", 4), true, false, "", none, false},
      {std::string("\x04\x00\x80\x00", 4), true, true, "", std::string("\x04\x00\x80\x00", 4), true},
      {std::string("\x06\x00\x80\x00", 4), false, false, "dn:cn=x", std::string("\x04\x00\x80\x00", 4) + "dn:cn=x",
       true},
      {none, false, false, "", none, false},
      {std::string("\x00\x00\x00\x01", 4), false, false, "", "Kerberos: Unexpected secmaxsize=1", false},
      {std::string("\x02\x00\x10\x00", 4), false, false, "", "Kerberos: Unsupported [kslIntegrity] method(s)", false},
      {std::string("\x03\x00\x10\x00", 4), true, false, "", "Kerberos: Unsupported [kslNone,kslIntegrity] method(s)",
       false},
      {std::string("\x04\x00\x00\x00", 4), false, false, "", "Kerberos: Unexpected secmaxsize=0", false},
      {std::string("\x07\x00\x10\x00\x00", 5), false, false, "", "Kerberos: Unexpected SecLayer response", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.offer) + (c.overTls ? " over TLS" : "") + (c.wrappedForm ? " wrapped" : ""));
    // Each case gets a new acceptor context and a new mechanism. The offer is sent signed, not
    // sealed.
    acceptor.NewContext();
    SaslGssapiRequest request = Request(acceptor);
    request.overTls = c.overTls;
    request.authzId = c.authzId;
    SaslGssapiMechanism mechanism(std::move(request));
    Establish(acceptor, mechanism, c.wrappedForm);
    std::string choice;
    const std::string failure = FailureOf([&] { choice = mechanism.Step(acceptor.Wrap(c.offer, false)); });
    // A failing row ends here; its answer column holds the failure text.
    if (failure != "no failure") {
      EXPECT_EQ(failure, c.answer);
      continue;
    }
    // The acceptor unwraps the client's choice, compared in hex. In the authzId row the
    // authorization id follows the four bytes.
    EXPECT_EQ(Hex(acceptor.Unwrap(choice).first), Hex(c.answer));
    // Finish("") with no server data completes the bind, after which the user name and the layer
    // are read.
    mechanism.Finish("");
    EXPECT_EQ(mechanism.AuthenticatedUser(), "RZTEST.LOCAL\\" + acceptor.user);
    // TakeSecurityLayer returns a layer only for the rows marked sealed.
    EXPECT_EQ(mechanism.TakeSecurityLayer() != nullptr, c.sealed);
  }
}

TEST(SaslGssapi, SealingLayerCarriesMessagesBothWays) {
  Acceptor acceptor;
  acceptor.NewContext();
  SaslGssapiMechanism mechanism(Request(acceptor));
  Establish(acceptor, mechanism);
  mechanism.Step(acceptor.Wrap(std::string("\x04\x00\x80\x00", 4), false));
  mechanism.Finish("");
  std::unique_ptr<LdapSecurityLayer> layer = mechanism.TakeSecurityLayer();
  ASSERT_TRUE(layer);
  // With the offer sent above, the layer's largest outgoing frame is 0x8000.
  EXPECT_EQ(layer->MaxOutgoingFrame(), 0x8000u);

  // A message wrapped by the layer reaches the acceptor sealed, and a sealed message from the
  // acceptor unwraps in the layer.
  const auto [received, sealed] = acceptor.Unwrap(layer->Wrap("request"));
  EXPECT_EQ(received, "request");
  EXPECT_TRUE(sealed);
  EXPECT_EQ(layer->Unwrap(acceptor.Wrap("answer", true)), "answer");

  // A signed-only message and a token that is not GSSAPI are both refused. GSSAPI failures carry
  // the prefix "Kerberos EGssapiError: ".
  EXPECT_EQ(FailureOf([&] { layer->Unwrap(acceptor.Wrap("signed only", false)); }),
            "Kerberos: the server sent a message that was not sealed");
  EXPECT_EQ(FailureOf([&] { layer->Unwrap("not a token"); }).rfind("Kerberos EGssapiError: ", 0), 0u);
  // The layer still works after the refusals.
  EXPECT_EQ(acceptor.Unwrap(layer->Wrap("again")).first, "again");
}

TEST(SaslGssapi, CredentialsAndChannelBindings) {
  // With the switch off, the realm RZTEST.LOCAL gives the domain RZTEST in the user name below.
  kerberos::SetKeepWholeRealmAsDomain(false);
  Acceptor acceptor;
  {  // the ticket cache instead of a password
    acceptor.NewContext();
    SaslGssapiMechanism mechanism(Request(acceptor, /*withPassword=*/false));
    Establish(acceptor, mechanism);
    // An all-zero offer, which the LayerNegotiation table accepts with an all-zero choice and no
    // layer.
    mechanism.Step(acceptor.Wrap(std::string(4, '\0'), false));
    mechanism.Finish("");
    EXPECT_EQ(mechanism.AuthenticatedUser(), "RZTEST\\" + acceptor.user);
  }
  {
    SaslGssapiRequest request = Request(acceptor);
    request.password = SecretText{std::string_view("wrong")};
    SaslGssapiMechanism mechanism(std::move(request));
    // A wrong password already fails when the first context token is made, before any server step.
    EXPECT_EQ(FailureOf([&] { *mechanism.InitialResponse(); }).rfind("Kerberos EGssapiError: ", 0), 0u);
  }
  {
    SaslGssapiRequest request = Request(acceptor);
    // A service principal the KDC does not know also fails at the first token.
    request.spn = "ldap/nowhere@RZTEST.LOCAL";
    SaslGssapiMechanism mechanism(std::move(request));
    EXPECT_EQ(FailureOf([&] { *mechanism.InitialResponse(); }).rfind("Kerberos EGssapiError: ", 0), 0u);
  }
  // The acceptor expects "tls-server-end-point:" followed by 32 bytes of 0x5a. A client sending
  // the same hash is accepted, and one sending 32 bytes of 0x5b is refused.
  const std::string hash(32, '\x5a');
  for (const auto& [clientHash, accepted] : {std::pair{hash, true}, std::pair{std::string(32, '\x5b'), false}}) {
    acceptor.NewContext("tls-server-end-point:" + hash);
    SaslGssapiRequest request = Request(acceptor);
    request.endPointHash = clientHash;
    request.overTls = true;
    SaslGssapiMechanism mechanism(std::move(request));
    // Uses Ask directly because Accept would flag the expected "error" answer as a test failure.
    const std::string answer = acceptor.Ask("accept " + Hex(*mechanism.InitialResponse()));
    EXPECT_EQ(answer.rfind("error", 0) != 0, accepted) << answer;
  }
  SaslGssapiRequest tooLong = Request(acceptor);
  tooLong.endPointHash = std::string(65, 'h');
  // A hash over 64 bytes is refused as early as the constructor.
  EXPECT_EQ(FailureOf([&] { SaslGssapiMechanism mechanism(std::move(tooLong)); }),
            "Kerberos EGssapiError: The TLS channel binding hash is longer than 64 bytes");
}

TEST(SaslGssapi, ServersThatEndTheExchangeEarly) {
  kerberos::SetKeepWholeRealmAsDomain(true);
  Acceptor acceptor;
  {  // success before the client could check the server
    acceptor.NewContext();
    SaslGssapiMechanism mechanism(Request(acceptor));
    *mechanism.InitialResponse();
    // The server reports success before sending any token, so the client never checked the server,
    // and Finish fails.
    EXPECT_EQ(FailureOf([&] { mechanism.Finish(""); }), "Kerberos: aborted SASL handshake");
  }
  {  // the server's last token comes with the success: no layer
    acceptor.NewContext();
    SaslGssapiMechanism mechanism(Request(acceptor));
    const auto [reply, complete] = acceptor.Accept(*mechanism.InitialResponse());
    EXPECT_TRUE(complete);
    // The acceptor's last token is handed to Finish with the success. The mechanism completes the
    // context from it and yields no layer.
    mechanism.Finish(reply);
    EXPECT_EQ(mechanism.AuthenticatedUser(), "RZTEST.LOCAL\\" + acceptor.user);
    EXPECT_FALSE(mechanism.TakeSecurityLayer());
  }
  {  // success instead of the layer offer
    acceptor.NewContext();
    SaslGssapiMechanism mechanism(Request(acceptor));
    Establish(acceptor, mechanism);
    // Success arrives where the layer offer was expected.
    EXPECT_EQ(FailureOf([&] { mechanism.Finish(""); }), "Kerberos: aborted SASL handshake");
  }
  {  // another round after the layer was chosen
    acceptor.NewContext();
    SaslGssapiMechanism mechanism(Request(acceptor));
    Establish(acceptor, mechanism);
    mechanism.Step(acceptor.Wrap(std::string(4, '\0'), false));
    // Any further round after the layer choice fails.
    EXPECT_EQ(FailureOf([&] { mechanism.Step(""); }), "Kerberos: aborted SASL handshake");
  }
}

TEST(SaslGssapi, DefaultServicePrincipal) {
  // The host keeps its case while the domain is upper-cased as the realm; an empty domain leaves
  // out "@" and the realm.
  EXPECT_EQ(DefaultKerberosSpn("dc1", "dom"), "LDAP/dc1@DOM");
  EXPECT_EQ(DefaultKerberosSpn("dc1.corp.lan", "corp.lan"), "LDAP/dc1.corp.lan@CORP.LAN");
  EXPECT_EQ(DefaultKerberosSpn("dc1", ""), "LDAP/dc1");
}

}  // namespace
}  // namespace rz::ldap
