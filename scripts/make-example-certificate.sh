#!/usr/bin/env bash
# Gives the certificate daemon stand-in a folder to serve: a fresh self-signed
# machine certificate and key, a PNID, and the certificate as the one trusted
# root. Keys are made here, never kept in git.
#   scripts/make-example-certificate.sh <folder> [pnid]
# Then start the daemon with TESSARD_DIR=<folder>.
set -euo pipefail
folder=${1:?usage: $0 <folder> [pnid]}
pnid=${2:-$(hostname -f 2>/dev/null || hostname)}
mkdir -p "$folder/TRUSTED_ROOTS"
chmod 0700 "$folder"
if [[ ! -s "$folder/machine.crt" || ! -s "$folder/machine.key" ]]; then
  (umask 077
   openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=$pnid" \
     -addext "subjectAltName=DNS:$pnid,DNS:localhost,IP:127.0.0.1,IP:::1" \
     -keyout "$folder/machine.key" -out "$folder/machine.crt" 2>/dev/null)
fi
printf '%s\n' "$pnid" > "$folder/pnid"
cp "$folder/machine.crt" "$folder/TRUSTED_ROOTS/machine.pem"
echo "certificate daemon folder: $folder (PNID $pnid)"
