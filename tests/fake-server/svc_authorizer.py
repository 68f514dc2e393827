"""Authorizer (CA) service of the fake server: health check, CA list,
identities and principal-key signing, below /authorizer/api/v1.

At start it makes an SSH user CA with ssh-keygen (DIR/authorizer/authorizer-ca),
an RSA X.509 user CA, and two principal keys whose private halves stay here
(RSA 2048 in group "grp/one", ECDSA P-256 in group "grp-two"). Identities
carry a real OpenSSH user certificate for the posted key, issued with
`ssh-keygen -s`, and for an RSA key an X.509 chain (user certificate, CA).

Every authorized call checks its "Authorization" value and answers 401 with
an error record when it does not hold:
  Basic   unpadded standard base64 of "user:password"; users of the auth
          service's table, or of the "basic_users" knob
  Bearer  unpadded standard base64 of a statement (JSON with "uid"): signed
          ones are checked with the signer's secret ("signers" knob: id to
          standard base64 with "="), unsigned ones carry an access token of
          the auth service or of the "tokens" knob; anything else is a
          single-sign-on token of the "sso_tokens" knob
The health check takes signed statements only.

Byte strings in replies are unpadded standard base64 unless the "padded"
knob is set; the CA list's "x509_certificate" is padded standard base64.

The "many_principal_keys" knob adds that many principal keys after the two
fixed ones, for replies with many identities: keys of the type
"many_principal_key_type" ("ecdsa-sha2-nistp256" or "ssh-ed25519"), with the
id and comment "many-00000", ... in group "grp-many". They are made on first
use and kept for the server's life (a reset keeps them, unlisted), and they
sign like the fixed ones.

Test knobs: POST /_test/authorizer with a JSON object of knobs (see
DEFAULT_KNOBS; "reset": true restores the defaults first). "force" maps an
operation ("health", "cas", "identities", "sign") to a canned reply
{"status", "reason", "body", "content_type"}. GET /_test/authorizer returns
the knobs, the CA's public key line, the principal keys and "seen": one
record per authorized call with the kind of credential and its principal.
"""

import asyncio
import base64
import copy
import datetime
import hashlib
import hmac
import json
import os
import struct
import subprocess
import tempfile
import time

from aiohttp import web
from fakeshared import JSON_TYPE, slot as _slot
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography import x509
from cryptography.x509.oid import NameOID

PREFIX = "/authorizer/api/v1"

DEFAULT_KNOBS = {
    "signers": {"gw-1": base64.b64encode(b"fake gateway signer secret!").decode()},
    "sso_tokens": {"sso-token-1": "alice"},
    "tokens": {"agent-token-1": "alice"},
    "basic_users": {},
    "padded": False,
    "cert_type": "OpenSSH",
    "health_errors": [],
    "passphrase": "",
    "max_clock_skew_ms": 300000,
    "many_principal_keys": 0,
    "many_principal_key_type": "ecdsa-sha2-nistp256",
    "force": {},
}


def _ssh_string(b):
    return struct.pack(">I", len(b)) + b


def _mpint(n):
    if n == 0:
        return _ssh_string(b"")
    b = n.to_bytes((n.bit_length() + 8) // 8, "big")
    return _ssh_string(b)


def _raw_b64(data):
    return base64.b64encode(data).decode().rstrip("=")


def _strict_raw_b64(text, urlsafe=False):
    """Unpadded base64 as the agents write it; None when it does not decode."""
    if not isinstance(text, str) or "=" in text or len(text) % 4 == 1:
        return None
    padded = text + "=" * (-len(text) % 4)
    try:
        if urlsafe:
            if any(c in text for c in "+/"):
                return None
            data = base64.urlsafe_b64decode(padded)
            again = base64.urlsafe_b64encode(data).decode().rstrip("=")
        else:
            data = base64.b64decode(padded, validate=True)
            again = _raw_b64(data)
    except ValueError:
        return None
    return data if again == text else None


def _blob_of(public_key):
    line = public_key.public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH)
    return base64.b64decode(line.split()[1])


def canonical(statement):
    """The bytes the statement's MAC covers: fields in byte order of their tags."""
    fields = {
        "uid": ("uid", "int"), "created": ("created", "uint64"),
        "username,omitempty": ("username", "text"),
        "usernameSource,omitempty": ("usernameSource", "text"),
        "usernameSourceId,omitempty": ("usernameSourceId", "text"),
        "hostname,omitempty": ("hostname", "text"),
        "targetUsername,omitempty": ("targetUsername", "text"),
        "targetHostname,omitempty": ("targetHostname", "text"),
        "addresses,omitempty": ("addresses", "list"),
        "signerId,omitempty": ("signerId", "text"),
        "token,omitempty": ("token", "text"),
        "serviceToken,omitempty": ("serviceToken", "text"),
    }
    out = b""
    for tag in sorted(fields, key=lambda t: t.encode()):
        key, kind = fields[tag]
        value = statement.get(key)
        if kind == "int":
            out += struct.pack(">I", int(value or 0) & 0xFFFFFFFF)
        elif kind == "uint64":
            out += struct.pack(">Q", int(value or 0))
        elif kind == "text":
            if value:
                out += _ssh_string(value.encode())
        elif value:
            out += _ssh_string(b"".join(_ssh_string(v.encode()) for v in value))
    return out


class PrincipalKey:
    def __init__(self, key_id, group_id, private_key, comment):
        self.id = key_id
        self.group_id = group_id
        self.private_key = private_key
        self.comment = comment
        self.blob = _blob_of(private_key.public_key())
        self.line = private_key.public_key().public_bytes(
            serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH).decode()
        self.type = self.line.split()[0]
        if isinstance(private_key, rsa.RSAPrivateKey):
            self.size = private_key.key_size
        elif isinstance(private_key, ed25519.Ed25519PrivateKey):
            self.size = 256
        else:
            self.size = private_key.curve.key_size

    def sign(self, sig_type, data):
        if isinstance(self.private_key, rsa.RSAPrivateKey):
            algo = {"ssh-rsa": hashes.SHA1(), "rsa-sha2-256": hashes.SHA256(), "rsa-sha2-512": hashes.SHA512()}
            if sig_type not in algo:
                return None
            sig = self.private_key.sign(data, padding.PKCS1v15(), algo[sig_type])
            return _ssh_string(sig_type.encode()) + _ssh_string(sig)
        if sig_type != self.type:
            return None
        if isinstance(self.private_key, ed25519.Ed25519PrivateKey):
            return _ssh_string(sig_type.encode()) + _ssh_string(self.private_key.sign(data))
        r, s = decode_dss_signature(self.private_key.sign(data, ec.ECDSA(hashes.SHA256())))
        return _ssh_string(sig_type.encode()) + _ssh_string(_mpint(r) + _mpint(s))


class AuthorizerState:
    def __init__(self, cert_dir):
        self.dir = os.path.join(cert_dir, "authorizer")
        os.makedirs(self.dir, exist_ok=True)
        self.ca_path = os.path.join(self.dir, "authorizer-ca")
        for p in (self.ca_path, self.ca_path + ".pub"):
            if os.path.exists(p):
                os.remove(p)
        subprocess.run(["ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-C", "Fake Zelvo SSH CA",
                        "-f", self.ca_path], check=True, stdin=subprocess.DEVNULL)
        with open(self.ca_path + ".pub") as f:
            self.ca_line = f.read().strip()
        self.ca_blob = base64.b64decode(self.ca_line.split()[1])
        self.principals = [
            PrincipalKey("principal-rsa", "grp/one",
                         rsa.generate_private_key(public_exponent=65537, key_size=2048), "Fake principal RSA"),
            PrincipalKey("principal-ec", "grp-two", ec.generate_private_key(ec.SECP256R1()), "Fake principal EC"),
        ]
        # Issues the X.509 identities: an RSA CA, so that the chain's first
        # certificate is signed with sha256WithRSAEncryption.
        self.x509_ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        now = datetime.datetime.now(datetime.timezone.utc)
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Fake Zelvo User CA")])
        self.x509_ca = (
            x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(self.x509_ca_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .sign(self.x509_ca_key, hashes.SHA256()))
        self.serial = 0
        self.many = {}  # key type -> the "many_principal_keys" made so far, in order
        self.reset()

    def listed_principals(self):
        """The fixed principal keys, then as many of the made ones as the knobs ask for."""
        count = int(self.knobs["many_principal_keys"])
        key_type = self.knobs["many_principal_key_type"]
        made = self.many.setdefault(key_type, [])
        while len(made) < count:
            name = "many-%05d" % len(made)
            if key_type == "ssh-ed25519":
                private = ed25519.Ed25519PrivateKey.generate()
            elif key_type == "ecdsa-sha2-nistp256":
                private = ec.generate_private_key(ec.SECP256R1())
            else:
                raise ValueError("unknown many_principal_key_type " + key_type)
            made.append(PrincipalKey(name, "grp-many", private, name))
        return self.principals + made[:count]

    def issue_x509(self, blob, principal):
        """A user certificate for an ssh-rsa key blob, then the CA: the chain as DER, the user's first."""
        def take(b):
            n = struct.unpack(">I", b[:4])[0]
            return b[4:4 + n], b[4 + n:]
        key_type, rest = take(blob)
        if key_type != b"ssh-rsa":
            raise ValueError("X.509 identities only for ssh-rsa keys")
        e, rest = take(rest)
        n, _ = take(rest)
        public = rsa.RSAPublicNumbers(int.from_bytes(e, "big"), int.from_bytes(n, "big")).public_key()
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, principal)]))
            .issuer_name(self.x509_ca.subject).public_key(public).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(hours=1))
            .sign(self.x509_ca_key, hashes.SHA256()))
        der = serialization.Encoding.DER
        return [cert.public_bytes(der), self.x509_ca.public_bytes(der)]

    def reset(self):
        self.knobs = copy.deepcopy(DEFAULT_KNOBS)
        self.seen = []


def _json(status, obj, reason=None):
    return web.Response(status=status, reason=reason, body=json.dumps(obj).encode(),
                        headers={"Content-Type": JSON_TYPE})


def _error(status, code, message):
    return _json(status, {"error_code": code, "error_message": message})


def _forced(st, op):
    f = st.knobs["force"].get(op)
    if not f:
        return None
    body = f.get("body", "")
    if not isinstance(body, str):
        body = json.dumps(body)
    headers = {"Content-Type": f["content_type"]} if f.get("content_type") else {}
    return web.Response(status=int(f.get("status", 500)), reason=f.get("reason"), body=body.encode(),
                        headers=headers)


def check_authorization(state, st, request):
    """(kind, principal, statement) for a valid credential, or an error text."""
    values = request.headers.getall("Authorization", [])
    if len(values) != 1:
        return "expected one Authorization value, got %d" % len(values)
    value = values[0]
    auth = getattr(state, "zelvo_auth", None)  # the auth service's users and tokens, when loaded
    if value.startswith("Basic "):
        raw = _strict_raw_b64(value[6:])
        if raw is None:
            return "Basic credentials are not unpadded base64"
        user, sep, password = raw.decode("utf-8", "replace").partition(":")
        if not sep:
            return "Basic credentials without a colon"
        users = dict(st.knobs["basic_users"])
        if auth is not None:
            users.update({u: v["password"] for u, v in auth.users.items()})
        if users.get(user) != password:
            return "wrong user name or password"
        return ("basic", user, None)
    if not value.startswith("Bearer "):
        return "unknown credential kind"
    credential = value[7:]
    raw = _strict_raw_b64(credential)
    statement = None
    if raw is not None:
        try:
            statement = json.loads(raw)
        except ValueError:
            statement = None
    if not isinstance(statement, dict) or "uid" not in statement:
        user = st.knobs["sso_tokens"].get(credential)
        if user is None:
            return "unknown single-sign-on token"
        return ("sso", user, None)
    created = statement.get("created", 0)
    if abs(time.time() * 1000 - created) > st.knobs["max_clock_skew_ms"]:
        return "statement too old or from the future"
    if "signature" in statement:
        secret_b64 = st.knobs["signers"].get(statement.get("signerId", ""))
        if secret_b64 is None:
            return "unknown signer"
        want = hmac.new(base64.b64decode(secret_b64), canonical(statement), hashlib.sha256).digest()
        got = _strict_raw_b64(statement["signature"])
        if got is None or not hmac.compare_digest(want, got):
            return "signature does not verify"
        return ("gateway", statement.get("username") or statement["signerId"], statement)
    token = statement.get("token", "")
    user = st.knobs["tokens"].get(token)
    if user is None and auth is not None:
        user = auth.access_tokens.get(token)
    if user is None:
        return "unknown access token"
    return ("agent", user, statement)


def register(app, state):
    st = _slot(state, "zelvo_authorizer", lambda: AuthorizerState(state.cert_dir))

    def b64(data):
        if st.knobs["padded"]:
            return base64.b64encode(data).decode()
        return _raw_b64(data)

    def authorized(request, op, gateway_only=False):
        result = check_authorization(state, st, request)
        if isinstance(result, str):
            st.seen.append({"op": op, "error": result})
            return None, _error(401, "E401", result)
        kind, principal, statement = result
        st.seen.append({"op": op, "kind": kind, "principal": principal, "statement": statement})
        if gateway_only and kind != "gateway":
            return None, _error(403, "E403", "a signed gateway statement is required")
        return result, None

    async def health_check(request):
        _, refusal = authorized(request, "health", gateway_only=True)
        if refusal is not None:  # an empty response is falsy
            return refusal
        forced = _forced(st, "health")
        if forced is not None:
            return forced
        try:
            body = json.loads(await request.read())
            client_time = body["client_time"]
        except (ValueError, KeyError, TypeError):
            return _error(400, "E400", "malformed health check request")
        st.seen[-1]["client_time"] = client_time
        return _json(200, {"errors": st.knobs["health_errors"]})

    async def cas(request):
        forced = _forced(st, "cas")
        if forced is not None:
            return forced
        tls_der = state.ca_cert.public_bytes(serialization.Encoding.DER)
        return _json(200, [
            {"id": "ssh-ca", "group_id": "", "type": st.ca_line.split()[0], "size": 256,
             "public_key": _raw_b64(st.ca_blob), "comment": "Fake Zelvo SSH CA",
             "public_key_string": st.ca_line, "x509_certificate": ""},
            {"id": "tls-ca", "group_id": "", "type": "x509", "size": 256, "public_key": "",
             "comment": "Fake Zelvo Test CA", "public_key_string": "",
             "x509_certificate": base64.b64encode(tls_der).decode()},
        ])

    async def issue_certificate(blob, principals):
        key_type = blob[4:4 + struct.unpack(">I", blob[:4])[0]].decode()
        st.serial += 1
        with tempfile.TemporaryDirectory(dir=st.dir) as tmp:
            pub = os.path.join(tmp, "key.pub")
            with open(pub, "w") as f:
                f.write("%s %s\n" % (key_type, base64.b64encode(blob).decode()))
            proc = await asyncio.create_subprocess_exec(
                "ssh-keygen", "-q", "-s", st.ca_path, "-I", "zelvo-" + principals[0],
                "-n", ",".join(principals), "-V", "-5m:+1h", "-z", str(st.serial), pub,
                stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL,
                stderr=asyncio.subprocess.PIPE)
            _, err = await proc.communicate()
            if proc.returncode != 0:
                raise RuntimeError(err.decode("utf-8", "replace"))
            with open(os.path.join(tmp, "key-cert.pub")) as f:
                return base64.b64decode(f.read().split()[1])

    async def identities(request):
        result, refusal = authorized(request, "identities")
        if refusal is not None:  # an empty response is falsy
            return refusal
        forced = _forced(st, "identities")
        if forced is not None:
            return forced
        _, principal, _ = result
        try:
            body = json.loads(await request.read())
        except ValueError:
            return _error(400, "E400", "malformed identities request")
        blob = _strict_raw_b64(body.get("public_key", ""))
        if not blob:
            return _error(400, "E400", "public_key is not unpadded base64")
        st.seen[-1]["request"] = body
        types = [t for t in request.query.get("type", "").split(",") if t]
        st.seen[-1]["types"] = types
        reply = {"certificates": [], "principal_keys": [], "passphrase": st.knobs["passphrase"],
                 "response_code": 0, "message": ""}
        if "openssh-cert" in types:
            principals = [principal] + ([body["username"]] if body.get("username") else [])
            try:
                cert = await issue_certificate(blob, principals)
            except (RuntimeError, IndexError, struct.error) as e:
                return _error(400, "E400", "cannot certify the key: %s" % e)
            reply["certificates"].append({"type": st.knobs["cert_type"], "data": b64(cert), "chain": []})
        if "x509-cert" in types:
            try:
                chain = st.issue_x509(blob, principal)
            except (ValueError, struct.error) as e:
                return _error(400, "E400", "cannot certify the key: %s" % e)
            reply["certificates"].append({"type": "X.509", "data": "", "chain": [b64(c) for c in chain]})
        if "ssh-public-key" in types:
            for k in st.listed_principals():
                reply["principal_keys"].append({
                    "type": k.type, "id": k.id, "group_id": k.group_id, "comment": k.comment,
                    "public_key": b64(k.blob), "public_key_string": k.line, "size": k.size})
        return _json(200, reply)

    async def sign(request):
        _, refusal = authorized(request, "sign")
        if refusal is not None:  # an empty response is falsy
            return refusal
        forced = _forced(st, "sign")
        if forced is not None:
            return forced
        try:
            body = json.loads(await request.read())
        except ValueError:
            return _error(400, "E400", "malformed sign request")
        st.seen[-1]["request"] = body
        group = _strict_raw_b64(request.match_info["group"], urlsafe=True)
        if group is None or group.decode("utf-8", "replace") != body.get("group_id"):
            return _error(400, "E400", "group in the path does not match the body")
        if request.query.get("key_id") != body.get("id"):
            return _error(400, "E400", "key_id does not match the body")
        key = next((k for k in st.listed_principals()
                    if k.id == body.get("id") and k.group_id == body.get("group_id")), None)
        if key is None:
            return _error(404, "E404", "no such principal key")
        if _strict_raw_b64(body.get("publicKey", "")) != key.blob:
            return _error(400, "E400", "publicKey does not match the principal key")
        data = _strict_raw_b64(body.get("data", ""))
        if data is None:
            return _error(400, "E400", "data is not unpadded base64")
        signature = key.sign(body.get("type", ""), data)
        if signature is None:
            return _error(400, "E400", "unsupported signature type")
        return _json(200, {"signature": b64(signature), "response_code": 0, "message": ""})

    async def control_get(request):
        return _json(200, {"knobs": st.knobs, "ca_public_key": st.ca_line, "seen": st.seen,
                           "principal_keys": [{"id": k.id, "group_id": k.group_id, "public_key_string": k.line}
                                              for k in st.principals]})

    async def control_post(request):
        update = json.loads(await request.read() or b"{}")
        if update.pop("reset", False):
            st.reset()
        st.knobs.update(update)
        return _json(200, st.knobs)

    app.router.add_post(PREFIX + "/trusted-clients/health-check", health_check)
    app.router.add_get(PREFIX + "/cas", cas)
    app.router.add_post(PREFIX + "/ca/authorize", identities)
    app.router.add_post(PREFIX + "/principals/{group}/sign", sign)
    app.router.add_get("/_test/authorizer", control_get)
    app.router.add_post("/_test/authorizer", control_post)
