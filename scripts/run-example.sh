#!/usr/bin/env bash
# Installs, builds and runs the daemon in the foreground on the example setup
# in examples/ (Ctrl-C stops it). Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DQUILL_BUILD_TESTS=OFF -DQUILL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
mkdir -p /var/run/korvan /var/log/korvan
# The certificate daemon stand-in serves a certificate made here.
scripts/make-example-certificate.sh build/example-tessard
export TESSARD_DIR=$PWD/build/example-tessard
echo "quillproxy logs to /var/log/korvan/quillproxy/quillproxy.log"
exec build/apps/quillproxy/quillproxy -r examples/config.xml
