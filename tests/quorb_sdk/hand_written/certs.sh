#!/bin/sh
# Says when each certificate of a folder runs out: scripts/certs.sh [DIR]
dir=${1:-certs}
for cert in "$dir"/*.pem; do
  [ -f "$cert" ] || continue
  printf '%s: ' "${cert%.pem}"
  openssl x509 -noout -enddate -in "$cert"
done
