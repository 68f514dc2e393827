#!/bin/sh
# Remakes the certificate fixtures and full.golden (which embeds cert.pem);
# the other JSON files and goldens are written by hand.
set -e
cd "$(dirname "$0")"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null \
  -subj "/CN=zelvo.example" -days 3650 -out cert.pem 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null \
  -subj "/CN=other.example" -days 3650 -out cert2.pem 2>/dev/null
openssl x509 -in cert.pem -outform DER -out cert.der
cat cert2.pem cert.pem > two-certs.pem
sed 's/CERTIFICATE/TRUSTED CERTIFICATE/' cert.pem > other-label.pem
printf -- '-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n' > empty-cert.pem
{ printf 'Some text before the block\n'; cat cert.pem; printf 'and after it\n'; } > surrounded.pem
# The expected written form of a record holding cert.pem; escapes as JSON with <, > and & as \u00XX.
/usr/bin/python3 - <<'PY'
import json
pem = open("cert.pem").read()
def esc(s):
    return json.dumps(s).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
open("full.golden", "w").write('''{
  "id": "signer-1",
  "secret": "c2VjcmV0+/w==",
  "trusted_servers": [
    {
      "url": %s,
      "tls_cert": %s
    },
    {
      "url": "https://only-url.example"
    },
    {}
  ]
}
''' % (esc("https://zelvo.example/?a=<b>&c"), esc(pem)))
PY
