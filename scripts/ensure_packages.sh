#!/usr/bin/env bash
# Installs the Debian packages the C++ build, tests and benchmarks need, when missing.
set -euo pipefail

needed=(g++ make libgtest-dev libbenchmark-dev)
command -v cmake >/dev/null 2>&1 || needed+=(cmake)
command -v ninja >/dev/null 2>&1 || needed+=(ninja-build)

missing=()
for p in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "ensure_packages: installing ${missing[*]}" >&2
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
