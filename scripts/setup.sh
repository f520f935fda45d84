#!/usr/bin/env bash
# Installs, idempotently, every Debian 12 package that building, running and testing
# the launcher needs.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git lld
  clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev
  qt6-base-dev qt6-webengine-dev libqt6opengl6-dev
  libcurl4-openssl-dev libssl-dev libzstd-dev zlib1g-dev libx11-dev
  nginx python3 curl openssl ca-certificates
  xvfb xauth x11-utils libxtst6 imagemagick fonts-noto-cjk fonts-dejavu-core
  zip unzip libarchive-tools hyperfine
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# nginx is started by the tests on their own ports; the packaged service is not needed.
