#!/bin/sh
# Writes the seed corpus: the key fixtures' blobs and hand-made edge cases.
# The found-* inputs were added from a fuzzing campaign (libFuzzer -merge=1).
set -eu
top=$(cd "$(dirname "$0")/../../.." && pwd)
/usr/bin/python3 - "$top" <<'PY'
import base64, os, struct, sys
top = sys.argv[1]
out = os.path.join(top, "lib/secsh/fuzz/corpus/public_key")
keys = os.path.join(top, "lib/secsh/testdata/keys")
os.makedirs(out, exist_ok=True)
def s(b):
    if isinstance(b, str): b = b.encode()
    return struct.pack(">I", len(b)) + b
for name in sorted(os.listdir(keys)):
    if name.endswith(".pub"):
        blob = base64.b64decode(open(os.path.join(keys, name)).read().split()[1])
        open(os.path.join(out, name[:-4]), "wb").write(blob)
n = b"\xc5" + b"\x11" * 127
point = open(os.path.join(out, "ecdsa256"), "rb").read()[-65:]
seeds = {
    "rsa-exp-ff": s("ssh-rsa") + s(b"\xff" * 8) + s(n),
    "rsa-exp-min": s("ssh-rsa") + s(b"\x80" + b"\x00" * 7) + s(n),
    "rsa-exp-empty": s("ssh-rsa") + s(b"") + s(b""),
    "rsa-cut": s("ssh-rsa") + s(b"\x01\x00\x01") + b"\x00\x00",
    "ed25519-short": s("ssh-ed25519") + s(b"\x42" * 31),
    "ecdsa-bare": s("ecdsa-sha2-") + s("nistp256") + s(point),
    "ecdsa-newline": s("ecdsa-sha2-\necdsa-sha2-nistp256") + s("nistp256") + s(point),
    "ecdsa-compressed": s("ecdsa-sha2-nistp256") + s("nistp256") + s(b"\x02" + point[1:33]),
    "ecdsa-192": s("ecdsa-sha2-nistp192") + s("nistp192") + s(point),
    "dss-small": s("ssh-dss") + s(b"\x17") + s(b"\x0b") + s(b"\x02") + s(b"\x05"),
    "cert-rsa": s("ssh-rsa-cert-v01@openssh.com") + s(b"nonce"),
    "cert-ed25519": s("ssh-ed25519-cert-v01@openssh.com"),
    "x509": s("x509v3-ssh-rsa") + struct.pack(">I", 1) + s(b"\x30\x00"),
    "empty": b"",
}
for k, v in seeds.items():
    open(os.path.join(out, k), "wb").write(v)
PY
