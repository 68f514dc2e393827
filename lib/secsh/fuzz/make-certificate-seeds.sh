#!/bin/bash
# Seeds of the certificate fuzz targets, made from the key library's
# certificate fixtures (lib/secsh/testdata/certs).
set -euo pipefail
cd "$(dirname "$0")"
certs=../testdata/certs
rm -rf corpus/openssh_certificate corpus/x509_certificate
mkdir -p corpus/openssh_certificate corpus/x509_certificate
for f in "$certs"/ssh/*-cert.pub; do
  name=$(basename "$f" -cert.pub)
  cut -d' ' -f2 "$f" | base64 -d > "corpus/openssh_certificate/$name"
done
/usr/bin/python3 - "$certs/x509" corpus/x509_certificate <<'PY'
import os, struct, sys
src, out = sys.argv[1], sys.argv[2]
def s(b): return struct.pack(">I", len(b)) + b
def der(n): return open(os.path.join(src, n + ".der"), "rb").read()
def counted(t, ders, ocsp=0):
    return b"\0" + s(t) + struct.pack(">I", len(ders)) + b"".join(s(d) for d in ders) + struct.pack(">I", ocsp)
seeds = {
    "chain3": counted(b"x509v3-ssh-rsa", [der("chain_leaf"), der("chain_intermediate"), der("chain_root")]),
    "dss": counted(b"x509v3-ssh-dss", [der("dsa_signed_rsa_key")]),
    "rsa2048": counted(b"x509v3-rsa2048-sha256", [der("multivalued")]),
    "single": b"\0" + s(b"x509v3-sign-rsa") + s(der("escapes")),
    "ocsp": counted(b"x509v3-ssh-rsa", [der("sha1_rsa")], 1),
    "empty": counted(b"x509v3-ssh-rsa", []),
}
for n in ("md2_rsa", "pss_sha256", "ecdsa_sha256", "rsa_signed_ec_key", "empty_subject"):
    seeds["der_" + n] = b"\1" + der(n)
for n, b in seeds.items():
    open(os.path.join(out, n), "wb").write(b)
PY
