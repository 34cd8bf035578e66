#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Skips apt entirely when everything is already there.
set -euo pipefail
pkgs=(
  build-essential cmake pkg-config clang-format ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libmxml-dev libssl-dev libxml2-utils libmbedtls-dev
  curl lighttpd apache2-utils stun-server lighttpd-mod-openssl lighttpd-mod-webdav openssl vsftpd
  iproute2 bridge-utils ebtables net-tools vlan iptables nftables dnsmasq-base
  debhelper dpkg-dev lintian systemd file binutils util-linux udhcpc
  prosody
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
