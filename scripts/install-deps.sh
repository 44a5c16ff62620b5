#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Quellfin needs. Idempotent:
# packages already installed are left alone, and apt is not touched when nothing is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache make
  libsqlite3-dev sqlite3
  libroaring-dev
  libssl-dev libcurl4-openssl-dev
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev libserd-dev serdi libyaml-dev
  libcsv-dev rapidjson-dev
  nlohmann-json3-dev
  python3
  nodejs node-eventsource
  clang-format
  clang libclang-rt-14-dev lld
  pandoc poppler-utils ocrmypdf tesseract-ocr-eng tesseract-ocr-fra tesseract-ocr-nld
  postgresql postgresql-client
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
