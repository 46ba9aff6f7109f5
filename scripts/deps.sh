# Installs the Debian packages a step needs, when they are missing.
# Usage (sourced): need_packages run|test|fuzz|format|harden|cross-arm64
# run and test also need npm for the fleet page's libraries: Debian's npm is
# installed only when no npm command exists (a newer Node.js may bring its own).
# Runs apt-get as root, or through sudo for another user. The test step also
# generates de_DE.UTF-8, a locale whose decimal separator is a comma.
# cross-arm64 first adds the arm64 architecture to dpkg (multiarch), then
# installs the cross compiler, the arm64 libraries and qemu-user.

_qorva_packages() {
  case "$1" in
    run) echo "cmake ninja-build g++ pkg-config libcurl4-openssl-dev libssl-dev libseccomp-dev libcap-dev python3 nodejs $(_qorva_packages collector)" ;;
    # The collector: its HTTP server, JSON parser, store and password hashes.
    # libpq-dev names the build machine's architecture: it is not multiarch, and
    # a cross build uses its headers with the target's libpq5.
    collector) echo "libmicrohttpd-dev rapidjson-dev libsqlite3-dev libpq-dev:$(dpkg --print-architecture) libcrypt-dev" ;;
    test) echo "$(_qorva_packages run) nghttp2-client valgrind chromium fonts-dejavu-core googletest libgtest-dev libbenchmark-dev nodejs openssl ca-certificates nghttp2-server util-linux iproute2 dpkg-dev file systemd lintian man-db locales devscripts prometheus $(_qorva_packages postgres)" ;;
    # A PostgreSQL 15 server, which the PostgreSQL store's tests start themselves,
    # and wrk, the ingest benchmark's load generator.
    postgres) echo "postgresql-15 postgresql-client-15 wrk" ;;
    fuzz) echo "clang libclang-rt-dev" ;;
    format) echo "clang-format" ;;
    harden) echo "dpkg-dev" ;;
    cross-arm64) echo "$(_qorva_packages harden) g++-aarch64-linux-gnu libcurl4-openssl-dev:arm64 libssl-dev:arm64 libgtest-dev:arm64 libseccomp-dev:arm64 libcap-dev:arm64 libmicrohttpd-dev:arm64 libsqlite3-dev:arm64 libpq5:arm64 libpq-dev:$(dpkg --print-architecture) libcrypt-dev:arm64 libstdc++6:arm64 qemu-user-static" ;;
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
    echo "need_packages: unknown step '$1' (run, test, fuzz, format, harden or cross-arm64)" >&2
    return 2
  fi
  if [ "$1" = cross-arm64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    local root=()
    [ "$(id -u)" -eq 0 ] || root=(sudo)
    "${root[@]}" dpkg --add-architecture arm64 || return 1
  fi
  for p in $list; do
    # A Node.js from elsewhere (its own package, npm included) stands for Debian's.
    if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  case " $list " in
    *" nodejs "*) command -v npm >/dev/null 2>&1 || missing+=(npm) ;;
  esac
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
