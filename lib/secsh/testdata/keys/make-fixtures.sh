#!/bin/sh
# Regenerates the key fixtures with the real tools. Run from this folder.
# Every key is unencrypted and used only by the tests.
set -eu
rm -f -- *.pub *.fp *.sig *.pem *.ppk *.der rsa2048 rsa3072 dsa1024 ecdsa256 ecdsa384 ecdsa521 ed25519 message
printf 'fixture message for signing\n' > message

for entry in rsa:2048:rsa2048 rsa:3072:rsa3072 dsa:1024:dsa1024 ecdsa:256:ecdsa256 ecdsa:384:ecdsa384 \
            ecdsa:521:ecdsa521 ed25519:256:ed25519; do
  type=${entry%%:*}; rest=${entry#*:}; bits=${rest%%:*}; name=${rest#*:}
  ssh-keygen -q -t "$type" -b "$bits" -N '' -C "$name@fixture" -f "$name"
  ssh-keygen -l -E sha256 -f "$name.pub" | awk '{print $2}' > "$name.fp"
  # SSHSIG envelope over the message (RSA keys sign with rsa-sha2-512).
  ssh-keygen -q -Y sign -f "$name" -n file message
  mv message.sig "$name.sig"
done

# PuTTY's generator: public halves in OpenSSH form, fingerprints by ssh-keygen.
for entry in rsa:2048:putty-rsa ecdsa:384:putty-ecdsa384 ed25519:256:putty-ed25519; do
  type=${entry%%:*}; rest=${entry#*:}; bits=${rest%%:*}; name=${rest#*:}
  puttygen -q -t "$type" -b "$bits" -C "$name@fixture" -o "$name.ppk" --new-passphrase /dev/null
  puttygen -q "$name.ppk" -O public-openssh -o "$name.pub"
  ssh-keygen -l -E sha256 -f "$name.pub" | awk '{print $2}' > "$name.fp"
done

# P-224, which OpenSSH does not generate: the public key as DER SubjectPublicKeyInfo
# (its last 57 bytes are the uncompressed point) and a SHA-256 signature of the message.
openssl ecparam -name secp224r1 -genkey -noout -out p224.pem
openssl ec -in p224.pem -pubout -conv_form uncompressed -outform DER -out p224.pub.der 2>/dev/null
openssl dgst -sha256 -sign p224.pem -out p224.sig.der message

# The tests need only the public halves and signatures: no private key is kept.
rm -f rsa2048 rsa3072 dsa1024 ecdsa256 ecdsa384 ecdsa521 ed25519 ./*.ppk p224.pem
