#!/bin/bash
# Makes the certificate fixtures of the key library's tests.
#   OpenSSH certificates: ssh-keygen -s (OpenSSH 9.2), into ssh/
#   X.509 certificates:   the openssl command (OpenSSL 3.0), into x509/
# Private keys are made in a scratch directory and thrown away; only the
# certificates and the public keys they certify are kept.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -rf ssh x509
mkdir -p ssh x509

# ---- OpenSSH certificates ----
ssh-keygen -q -t rsa -b 2048 -N '' -C ca-rsa -f "$work/ca_rsa"
ssh-keygen -q -t ecdsa -b 384 -N '' -C ca-ecdsa -f "$work/ca_ecdsa"
ssh-keygen -q -t ed25519 -N '' -C ca-ed25519 -f "$work/ca_ed25519"
ssh-keygen -q -t rsa -b 2048 -N '' -C user-rsa -f "$work/rsa"
ssh-keygen -q -t dsa -N '' -C user-dsa -f "$work/dsa"
ssh-keygen -q -t ecdsa -b 256 -N '' -C user-p256 -f "$work/p256"
ssh-keygen -q -t ecdsa -b 384 -N '' -C user-p384 -f "$work/p384"
ssh-keygen -q -t ecdsa -b 521 -N '' -C user-p521 -f "$work/p521"
ssh-keygen -q -t ed25519 -N '' -C user-ed25519 -f "$work/ed25519"

# sign NAME CA SUBJECT ssh-keygen-options...
sign() {
  local name=$1 ca=$2 subject=$3
  shift 3
  cp "$work/$subject.pub" "$work/$name.pub"
  ssh-keygen -q -s "$work/$ca" "$@" "$work/$name.pub"
  mv "$work/$name-cert.pub" "ssh/$name-cert.pub"
}

# User certificate, RSA CA, explicit validity, principals, default extensions.
sign rsa_user ca_rsa rsa -I alice@example -n alice,bob -z 7 -V 20200101000000:20300101000000
# Host certificate, ECDSA CA, forever, no principals, no extensions.
sign dsa_host ca_ecdsa dsa -h -I host.example -z 0
# Critical options with and without data, a custom extension, the maximum serial.
sign p256_opts ca_ed25519 p256 -I "key id with blanks" -n root -z 18446744073709551615 \
  -O clear -O force-command=/bin/true -O source-address=127.0.0.1/32,::1 \
  -O no-touch-required -O permit-pty -O extension:custom@example=value
# The other ECDSA curves under the other CAs.
sign p384_user ca_rsa p384 -I p384 -n carol -z 42 -V 20240229120000:20240301120000
sign p521_host ca_ed25519 p521 -h -I p521.example -n p521.example,alias.example -z 1
# RSA CA signing with rsa-sha2-256 and a validity that starts at the epoch.
sign rsa_sha256 ca_rsa rsa -t rsa-sha2-256 -I sha256 -n alice -z 3 -V 19700101000000:20380119031408
# An Ed25519 subject: a certificate type the decoder refuses.
sign ed25519_user ca_rsa ed25519 -I ed -n alice -z 9
for k in ca_rsa ca_ecdsa ca_ed25519 rsa dsa p256 p384 p521; do cp "$work/$k.pub" "ssh/$k.pub"; done

# ---- X.509 certificates ----
openssl genrsa -out "$work/rsa.key" 2048 2>/dev/null
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out "$work/dsa.param" 2>/dev/null
openssl genpkey -paramfile "$work/dsa.param" -out "$work/dsa.key" 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out "$work/ec.key"
openssl genpkey -algorithm ed25519 -out "$work/ed25519.key"

# selfsign NAME KEY SUBJECT openssl-req-options...
selfsign() {
  local name=$1 key=$2 subj=$3
  shift 3
  openssl req -new -x509 -key "$work/$key.key" -subj "$subj" -days 3650 -set_serial 1000 \
    -outform DER -out "x509/$name.der" "$@"
}
selfsign md5_rsa rsa "/CN=md5 rsa" -md5
selfsign sha1_rsa rsa "/CN=sha1 rsa" -sha1
selfsign sha256_rsa rsa "/CN=sha256 rsa" -sha256
selfsign sha384_rsa rsa "/CN=sha384 rsa" -sha384
selfsign sha512_rsa rsa "/CN=sha512 rsa" -sha512
selfsign dsa_sha1 dsa "/CN=dsa sha1" -sha1
selfsign dsa_sha256 dsa "/CN=dsa sha256" -sha256
selfsign ecdsa_sha1 ec "/CN=ecdsa sha1" -sha1
selfsign ecdsa_sha256 ec "/CN=ecdsa sha256" -sha256
selfsign ecdsa_sha384 ec "/CN=ecdsa sha384" -sha384
selfsign ecdsa_sha512 ec "/CN=ecdsa sha512" -sha512
selfsign ed25519 ed25519 "/CN=ed25519"
for h in 256 384 512; do
  selfsign pss_sha$h rsa "/CN=pss sha$h" -sha$h -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest
done
# PSS with a salt that is not the digest's length counts as no known algorithm.
selfsign pss_salt20 rsa "/CN=pss salt 20" -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20

# OpenSSL 3 does not sign with MD2: take the MD5 certificate and rewrite its
# two signature algorithm identifiers (1.2.840.113549.1.1.4 -> .2).
/usr/bin/python3 - <<'PY'
md5 = bytes.fromhex("06092a864886f70d010104")
md2 = bytes.fromhex("06092a864886f70d010102")
der = open("x509/md5_rsa.der", "rb").read()
assert der.count(md5) == 2
open("x509/md2_rsa.der", "wb").write(der.replace(md5, md2))
PY

# A three-certificate chain: ECDSA root, RSA intermediate (signed with
# ECDSA), RSA leaf (signed with SHA-256 with RSA).
openssl genrsa -out "$work/inter.key" 2048 2>/dev/null
openssl req -new -x509 -key "$work/ec.key" -subj "/C=DE/O=Zelvo Test/CN=Root CA" -days 3650 \
  -set_serial 1 -sha256 -out "$work/root.pem"
openssl req -new -key "$work/inter.key" -subj "/C=DE/O=Zelvo Test/CN=Intermediate CA" -out "$work/inter.csr"
openssl x509 -req -in "$work/inter.csr" -CA "$work/root.pem" -CAkey "$work/ec.key" -set_serial 2 \
  -days 3650 -sha256 -out "$work/inter.pem" 2>/dev/null
openssl req -new -key "$work/rsa.key" -subj "/C=DE/O=Zelvo Test/OU=Users/CN=alice" -out "$work/leaf.csr"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/inter.pem" -CAkey "$work/inter.key" \
  -set_serial 123456789012345678901234567890 -days 365 -sha256 -out "$work/leaf.pem" 2>/dev/null
openssl x509 -in "$work/leaf.pem" -outform DER -out x509/chain_leaf.der
openssl x509 -in "$work/inter.pem" -outform DER -out x509/chain_intermediate.der
openssl x509 -in "$work/root.pem" -outform DER -out x509/chain_root.der
# The leaf's key in SSH form, as ssh-keygen converts it.
openssl x509 -in "$work/leaf.pem" -noout -pubkey > "$work/leaf_pub.pem"
ssh-keygen -i -m PKCS8 -f "$work/leaf_pub.pem" > x509/chain_leaf_key.pub

# A DSA-signed certificate that holds an RSA key, and an RSA-signed one that holds an ECDSA key.
openssl req -new -x509 -key "$work/dsa.key" -subj "/CN=DSA CA" -days 3650 -set_serial 5 -sha1 -out "$work/dsa_ca.pem"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/dsa_ca.pem" -CAkey "$work/dsa.key" -set_serial 6 \
  -days 365 -sha1 -outform DER -out x509/dsa_signed_rsa_key.der 2>/dev/null
openssl req -new -key "$work/ec.key" -subj "/CN=ec subject" -out "$work/ec.csr"
openssl x509 -req -in "$work/ec.csr" -CA "$work/leaf.pem" -CAkey "$work/rsa.key" -set_serial 7 \
  -days 365 -sha256 -outform DER -out x509/rsa_signed_ec_key.der 2>/dev/null

# Names: a multi-valued RDN, an attribute outside the short-name table, and
# a common name with ", ", a bare comma, "=", "+", a backslash and control characters.
openssl req -new -x509 -key "$work/rsa.key" -multivalue-rdn -days 3650 -set_serial 8 -sha256 \
  -subj "/DC=org/DC=example/O=Zelvo Test+OU=Dev+OU=Ops/2.5.4.97=NTRDE-123/emailAddress=a@example.org/UID=alice" \
  -outform DER -out x509/multivalued.der
openssl req -new -x509 -key "$work/rsa.key" -utf8 -days 3650 -set_serial 9 -sha256 \
  -subj "$(printf '/O=Zelvo, Inc./CN=Doe, John,Jr=x\\+y\\\\z\ttab\001ctl')" \
  -outform DER -out x509/escapes.der
# Values that are not UTF-8 text: a BMPString (chosen by the "default" string
# mask for characters beyond Latin-1), and a SEQUENCE put in place of a
# UTF8String by rewriting its tag in the SHA-256 certificate.
printf '[req]\ndistinguished_name = dn\nstring_mask = default\nprompt = no\n[dn]\nCN = Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac\nO = Plain\n' \
  > "$work/bmp.cnf"
openssl req -new -x509 -config "$work/bmp.cnf" -utf8 -key "$work/rsa.key" -days 3650 -set_serial 11 -sha256 \
  -outform DER -out x509/bmp_string.der
/usr/bin/python3 - <<'PY'
der = open("x509/sha256_rsa.der", "rb").read()
text = b"\x0c\x0asha256 rsa"
assert der.count(text) == 2
open("x509/sequence_value.der", "wb").write(der.replace(text, b"\x30" + text[1:]))
PY
# An empty subject.
openssl req -new -x509 -key "$work/rsa.key" -subj "/" -days 3650 -set_serial 10 -sha256 \
  -outform DER -out x509/empty_subject.der 2>/dev/null || true
