# Sourced by the comparison scripts: the Python tools zem is measured
# against come from Debian and serve the system interpreter; they are
# installed here, for the comparison only, never by install-deps.sh.
py=/usr/bin/python3
[ -x "$py" ] || py=python3

# ensure_python_peer <who> <python imports> <debian packages...>
ensure_python_peer() {
  local who="$1" imports="$2"
  shift 2
  if ! "$py" -c "import $imports" 2>/dev/null; then
    echo "$who: installing $* for the comparison"
    local SUDO=()
    [ "$(id -u)" -eq 0 ] || SUDO=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${SUDO[@]}" apt-get update -qq
    "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null
  fi
}
