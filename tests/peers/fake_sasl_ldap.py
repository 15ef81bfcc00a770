"""A scripted LDAP server on loopback for the SASL binds (built on the generic fake_ldap): a python3-gssapi acceptor (with the
keytab of the tests' KDC) that offers the security layers it is told to, over plain TCP or TLS,
and a digest server (DIGEST-MD5 and the SHA-2 variants, by hashlib) that sends its proof the way
it is told to; after the bind it answers every request with success, or with the broken answer
it is told to send. Every message it receives is logged as one JSON line (op tag, whether it came
sealed), so that tests see what the client sent.

Run as a script with one JSON argument (see FakeLdapServer) from the tests; it serves one
connection after another until stopped."""
import hashlib
import json
import os
import secrets
import socket
import ssl
import sys
from pathlib import Path

if __package__ in (None, ""):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    from peers.common import free_port, start_listening, start_on_free_ports, stop  # noqa: E402
    from peers.fake_ldap import ber, result as plain_result  # noqa: E402
else:
    from .common import free_port, start_listening, start_on_free_ports, stop
    from .fake_ldap import ber, result as plain_result

MAX_MESSAGE = 1 << 20


# --- BER, as much as the bind needs ------------------------------------------------------------

# A NegTokenInit hint: SPNEGO, with the Kerberos mechanisms and the placeholder principal.
SPNEGO_HINT = bytes.fromhex(
    "605206062b0601050502a0483046a018301606092a864882f71201020206092a864886f712010202a32a3028a0261b246e6f745f"
    "646566696e65645f696e5f5246433431373840706c656173655f69676e6f7265")


def read_ber(data, at=0):
    """(tag, content, next offset) of the element at `at`."""
    tag, first = data[at], data[at + 1]
    at += 2
    if first & 0x80:
        count = first & 0x7F
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    else:
        length = first
    if at + length > len(data):
        raise ValueError("element past the end")
    return tag, data[at:at + length], at + length


def elements(content):
    at = 0
    while at < len(content):
        tag, value, at = read_ber(content, at)
        yield tag, value


def result(message_id, op, code, creds=None, creds_tag=0x87, diagnostic=b""):
    """An LDAPResult, with the server's SASL credentials after it (as they are when creds_tag is
    None)."""
    after = b"" if creds is None else creds if creds_tag is None else ber(creds_tag, creds)
    return plain_result(message_id, code, diagnostic.decode(), op, after)


# --- the digest server ---------------------------------------------------------------------------

DIGESTS = {"DIGEST-MD5": ("md5", "md5-sess"), "DIGEST-SHA-256": ("sha256", "SHA-256-sess"),
           "DIGEST-SHA-512-256": ("sha512_256", "SHA-512-256-sess")}


def parse_directives(text):
    out, i = {}, 0
    while i < len(text):
        while i < len(text) and text[i] in " ,":
            i += 1
        if i >= len(text):
            break
        eq = text.index("=", i)
        name = text[i:eq].strip().lower()
        i = eq + 1
        if text[i] == '"':
            value, i = "", i + 1
            while text[i] != '"':
                if text[i] == "\\":
                    i += 1
                value += text[i]
                i += 1
            i += 1
        else:
            end = text.find(",", i)
            end = len(text) if end < 0 else end
            value, i = text[i:end].strip(), end
        out[name] = value
    return out


def digest_values(hash_name, user, realm, password, nonce, cnonce, uri, nc, qop):
    def h(data):
        return hashlib.new(hash_name, data).digest()

    def hx(data):
        return hashlib.new(hash_name, data).hexdigest()

    def latin1(text):
        try:
            return text.encode("latin-1")
        except UnicodeEncodeError:
            return text.encode()

    a1 = h(b":".join(latin1(t) for t in (user, realm, password))) + f":{nonce}:{cnonce}".encode()

    def kd(a2):
        return hx(f"{hx(a1)}:{nonce}:{nc}:{cnonce}:{qop}:{hx(a2.encode())}".encode())

    return kd("AUTHENTICATE:" + uri), kd(":" + uri)


class Raw:
    """Bytes sent as they are, outside any layer."""

    def __init__(self, data):
        self.data = data


class SealAfter:
    """The answer to a bind that chose the layer: sent in clear, the layer starts after it."""

    def __init__(self, message):
        self.message = message


# --- one connection --------------------------------------------------------------------------------

class Connection:
    def __init__(self, sock, config, log):
        self.sock, self.config, self.log = sock, config, log
        self.context = None
        self.sealed = False
        self.stage = None
        self.digest = None

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def receive(self):
        if self.sealed:
            length = int.from_bytes(self.read_exact(4), "big")
            result = self.context.unwrap(self.read_exact(length))
            return result.message, result.encrypted
        head = self.read_exact(2)
        if head[1] & 0x80:
            extra = self.read_exact(head[1] & 0x7F)
            length = int.from_bytes(extra, "big")
            head += extra
        else:
            length = head[1]
        if length > MAX_MESSAGE:
            raise EOFError
        return head + self.read_exact(length), False

    def send(self, message):
        if self.sealed:
            token = self.context.wrap(message, True).message
            message = len(token).to_bytes(4, "big") + token
        self.sock.sendall(message)

    def serve(self):
        while True:
            try:
                message, encrypted = self.receive()
            except EOFError:
                return
            _, envelope, _ = read_ber(message)
            parts = list(elements(envelope))
            message_id = int.from_bytes(parts[0][1], "big", signed=True)
            op, body = parts[1]
            self.log({"op": f"{op:02x}", "sealed": encrypted, "framed": self.sealed})
            if op == 0x42:
                return
            if op == 0x60:
                answer = self.bind(message_id, body)
            else:
                answer = self.after_bind(message_id, op)
            if isinstance(answer, Raw):
                self.sock.sendall(answer.data)
            elif isinstance(answer, SealAfter):  # the bind's answer travels in clear
                self.send(answer.message)
                self.sealed = True
            else:
                self.send(answer)

    def after_bind(self, message_id, op):
        broken = self.config.get("after_bind")
        if broken == "oversize_frame" and self.sealed:
            return Raw((0x01000001).to_bytes(4, "big") + b"\x30")
        if broken == "unsealed_reply" and self.sealed:
            token = self.context.wrap(result(message_id, op + 1, 0), False).message
            return Raw(len(token).to_bytes(4, "big") + token)
        reply_op = {0x63: 0x65, 0x77: 0x78}.get(op, op + 1)
        return result(message_id, reply_op, 0)

    def bind(self, message_id, body):
        items = list(elements(body))
        if len(items) < 3 or items[2][0] != 0xA3:
            return result(message_id, 0x61, 0)
        sasl = [value for _, value in elements(items[2][1])]
        mechanism = sasl[0].decode()
        creds = sasl[1] if len(sasl) > 1 else None
        self.log({"mechanism": mechanism, "credentials": None if creds is None else creds.hex()})
        if mechanism == "GSSAPI":
            return self.gssapi(message_id, creds)
        if mechanism in DIGESTS:
            return self.digest_step(message_id, mechanism, creds)
        return result(message_id, 0x61, 7, diagnostic=b"unsupported mechanism")

    def gssapi(self, message_id, creds):
        import gssapi
        import gssapi.raw

        config = self.config
        if self.stage is None:
            bindings = None
            if config.get("channel_binding"):
                bindings = gssapi.raw.ChannelBindings(
                    application_data=b"tls-server-end-point:" + bytes.fromhex(config["channel_binding"]))
            credentials = gssapi.Credentials(usage="accept", store={"keytab": config["keytab"]})
            self.context = gssapi.SecurityContext(usage="accept", creds=credentials, channel_bindings=bindings)
            self.stage = "context"
            if not creds:
                # Some directories answer the mechanism-only request with a SPNEGO hint of the
                # mechanisms they take, as Samba does, rather than with nothing.
                return result(message_id, 0x61, 14, SPNEGO_HINT if config.get("spnego_hint") else b"")
        if self.stage == "context":
            try:
                token = self.context.step(creds or b"")
            except gssapi.exceptions.GSSError as e:
                self.stage = None
                return result(message_id, 0x61, 49, diagnostic=str(e).encode())
            if not self.context.complete:
                return result(message_id, 0x61, 14, token or b"")
            if config.get("success_with_last_token"):
                self.stage = None
                return result(message_id, 0x61, 0, token or b"")
            self.stage = "offer" if token else "offer-now"
            if token:
                return self.gssapi_creds(message_id, token)
        if self.stage in ("offer", "offer-now"):
            if config.get("success_instead_of_offer"):
                self.stage = None
                return result(message_id, 0x61, 0)
            self.stage = "choice"
            offer = bytes.fromhex(config.get("offer", "07100000"))
            return self.gssapi_creds(message_id, self.context.wrap(offer, False).message)
        if self.stage == "choice":
            choice = self.context.unwrap(creds or b"").message
            self.log({"choice": choice.hex()})
            self.stage = None
            if choice[:1] == b"\x04":
                return SealAfter(result(message_id, 0x61, 0))
            if config.get("refuse_choice"):
                return result(message_id, 0x61, 49, diagnostic=b"layer refused")
            return result(message_id, 0x61, 0)
        return result(message_id, 0x61, 1)

    def gssapi_creds(self, message_id, token):
        if self.config.get("wrapped_form"):
            form = ber(0xA7, ber(0xA3, ber(0x04, b"GSSAPI") + ber(0x04, token)))
            return result(message_id, 0x61, 14, form, creds_tag=None)
        return result(message_id, 0x61, 14, token)

    def digest_step(self, message_id, mechanism, creds):
        config = self.config
        hash_name, algorithm = DIGESTS[mechanism]
        if self.digest is None:
            self.digest = {"nonce": secrets.token_hex(8), "stage": "challenge"}
        d = self.digest
        if d["stage"] == "challenge":
            d["stage"] = "response"
            challenge = config.get("challenge") or (
                f'realm="{config.get("realm", "")}",nonce="{d["nonce"]}",qop="auth",charset=utf-8,'
                f'algorithm={algorithm}')
            return result(message_id, 0x61, 14, challenge.encode())
        if d["stage"] == "response":
            r = parse_directives((creds or b"").decode("utf-8", "replace"))
            self.log({"response": r})
            expected, proof = digest_values(hash_name, r.get("username", ""), r.get("realm", ""),
                                            config["password"], d["nonce"], r.get("cnonce", ""),
                                            r.get("digest-uri", ""), r.get("nc", ""), r.get("qop", ""))
            if r.get("response") != expected or r.get("nonce") != d["nonce"]:
                self.digest = None
                return result(message_id, 0x61, 49, diagnostic=b"digest refused")
            proof = {"right": proof, "wrong": "0" * len(proof), "missing": None}[config.get("proof", "right")]
            rspauth = None if proof is None else f"rspauth={proof}".encode()
            if config.get("proof_in_progress"):
                d["stage"] = "final"
                return result(message_id, 0x61, 14, rspauth or b"")
            self.digest = None
            return result(message_id, 0x61, 0, rspauth)
        self.digest = None
        return result(message_id, 0x61, 0)


def serve(config):
    log_path = Path(config["log"])

    def log(entry):
        with log_path.open("a") as f:
            f.write(json.dumps(entry) + "\n")

    listener = socket.create_server(("127.0.0.1", config["port"]))
    tls = None
    if config.get("tls"):
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(config["cert"], config["key"])
    while True:
        sock, _ = listener.accept()
        try:
            if tls:
                sock = tls.wrap_socket(sock, server_side=True)
            Connection(sock, config, log).serve()
        except (OSError, ssl.SSLError, ValueError, EOFError) as e:
            log({"error": str(e)})
        finally:
            sock.close()


class FakeSaslLdapServer:
    """The scripted server in a process of its own (the module keeps the interpreter lock while
    it waits on the network, so the server cannot share the test's interpreter). Keys of
    `config`: keytab (GSSAPI), offer (hex of the unwrapped layer offer), wrapped_form,
    channel_binding (hex of the certificate hash the acceptor expects), success_with_last_token,
    success_instead_of_offer, refuse_choice; password, realm, challenge, proof (right, wrong,
    missing), proof_in_progress (digest); after_bind (oversize_frame, unsealed_reply); tls with
    cert and key; env (for the acceptor's Kerberos configuration)."""

    def __init__(self, directory, env=None, **config):
        start_on_free_ports(lambda: self._start(Path(directory), env, config))

    def _start(self, directory, env, config):
        self.port = free_port()
        self.log_path = directory / f"fake-sasl-ldap-{self.port}.log"
        self.log_path.write_text("")
        config = dict(config, port=self.port, log=str(self.log_path))
        self.process = start_listening(["/usr/bin/python3", __file__, json.dumps(config)], [self.port],
                                       env=env or dict(os.environ), stdout=None)

    def entries(self):
        return [json.loads(line) for line in self.log_path.read_text().splitlines() if line]

    def stop(self):
        stop(self.process)


if __name__ == "__main__":
    serve(json.loads(sys.argv[1]))
