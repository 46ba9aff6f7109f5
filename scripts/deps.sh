# Installs the Debian packages a step needs, when they are missing.
# Usage (sourced): need_packages run|test|fuzz|format
# Runs apt-get as root, or through sudo for another user. The test step also
# generates de_DE.UTF-8, a locale whose decimal separator is a comma.

_qorva_packages() {
  case "$1" in
    run) echo "cmake ninja-build g++ pkg-config libcurl4-openssl-dev libssl-dev libseccomp-dev libcap-dev python3" ;;
    test) echo "$(_qorva_packages run) googletest libgtest-dev libbenchmark-dev nodejs openssl ca-certificates nghttp2-server util-linux iproute2 dpkg-dev file systemd lintian man-db locales" ;;
    fuzz) echo "clang libclang-rt-dev" ;;
    format) echo "clang-format" ;;
    *) return 1 ;;
  esac
}

need_packages() {
  _qorva_install "$1" && { [ "$1" != test ] || _qorva_comma_locale; }
}

_qorva_comma_locale() {
  locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8' && return 0
  echo "Generating the locale de_DE.UTF-8" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" localedef -i de_DE -c -f UTF-8 de_DE.UTF-8 ||
    locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8'
}

_qorva_install() {
  local missing=() p list
  if ! list=$(_qorva_packages "$1"); then
    echo "need_packages: unknown step '$1' (run, test, fuzz or format)" >&2
    return 2
  fi
  for p in $list; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then sudo=(sudo); else
      echo "These packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
      return 1
    fi
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
