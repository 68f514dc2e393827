#!/bin/sh
# Remakes the certificate fixtures of agent-https-client_test.cpp.
set -eu
cd "$(dirname "$0")"
# A self-signed server certificate for 127.0.0.1 that no test CA issued.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout selfsigned-key.pem \
  -out selfsigned.pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 36500
openssl x509 -in selfsigned.pem -outform DER -out selfsigned.der
# A PEM file whose first block is a key, the certificate after it.
cat selfsigned-key.pem selfsigned.pem > key-first.pem
# The certificate's DER under another block type.
sed 's/CERTIFICATE/X509 CERTIFICATE/' selfsigned.pem > other-type.pem
# Text without a PEM block.
printf 'no block here\n' > no-pem.txt
# A directory of ".cer" files: DER, PEM, a name of exactly four characters, and files that are skipped.
rm -rf cadir badcadir
mkdir cadir badcadir
cp selfsigned.der cadir/a.cer
cp selfsigned.pem cadir/b.cer
cp selfsigned.pem cadir/.cer
cp no-pem.txt cadir/skipped.txt
cp no-pem.txt cadir/UPPER.CER
cp selfsigned.der badcadir/a.cer
cp key-first.pem badcadir/b.cer
cp selfsigned.der badcadir/c.cer
mkdir -p emptydir && touch emptydir/.keep
