#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Safe to run again: with everything present it changes nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libevent-dev libssl-dev libpoco-dev
  nlohmann-json3-dev libyaml-cpp-dev libboost-dev libspdlog-dev libfmt-dev
  zlib1g-dev libminizip-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev libxcb1-dev
  7zip xvfb xauth ca-certificates openssl binutils fonts-noto-cjk
  aapt android-framework-res unzip curl locales
  fonts-noto-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
# Through env: sudo resets the environment, so a variable set in front of it never reaches apt-get.
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
