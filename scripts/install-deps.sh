#!/usr/bin/env bash
# Installs every Debian package zem needs to build, test and draw.
#   --demo   only what building the programs and running the demo need
#            (no test or benchmark libraries, no fixture tools)
# Idempotent: when everything is present it does nothing, not even an update.
set -euo pipefail

case "${1:-}" in
  "") demo_only=0 ;;
  --demo) demo_only=1 ;;
  *) echo "usage: install-deps.sh [--demo]" >&2; exit 2 ;;
esac

packages=(
  # build tools
  build-essential cmake ninja-build pkg-config
  # libraries
  libfmt-dev libspdlog-dev nlohmann-json3-dev libhowardhinnant-date-dev
  libpcre2-dev libicu-dev libtsl-ordered-map-dev libcli11-dev libgsl-dev
  libnetcdf-dev libhdf5-dev zlib1g-dev libeccodes-dev libeccodes-data libudunits2-dev
  libplplot-dev plplot-driver-cairo libcairo2-dev libpango1.0-dev libpng-dev libdeflate-dev libisal-dev libjpeg-dev
  fonts-dejavu-core gmt gmt-gshhg-low
)
if [ "$demo_only" -eq 0 ]; then
  packages+=(
    git
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # command-line tools used to build and check fixtures
    netcdf-bin libeccodes-tools
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "install-deps: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
