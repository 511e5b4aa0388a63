#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 (run as root).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libssl-dev
  rapidjson-dev libre2-dev libboost-dev libicu-dev libpcap-dev zlib1g-dev libpugixml-dev libexpat1-dev
  libgoogle-perftools-dev libgtest-dev libgmock-dev libbenchmark-dev libi18n-charset-perl
  iproute2 util-linux ca-certificates openssl
)
# npm fetches the xDS API definitions at build time; keep a newer one if present.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
