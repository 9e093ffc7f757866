#!/usr/bin/env bash
# Provides a CPython 3.14 with its headers and pip, and the host tools the native builds and
# tests need, and prints the interpreter's path as the last line of standard output. The private
# root also holds a CPython 3.15 (.toolchain/root/usr/bin/python3.15), which the tests use to see
# the modules refuse another interpreter version. Everything else Python (the build backend,
# pybind11, pytest, mypy) comes from the package index into the project's venv, pinned by
# constraints.txt (see the Makefile).
#
# An interpreter the machine already has is used as it is: $PYTHON, else python3.14t or
# python3.14 on the PATH. Otherwise Debian's development suite is unpacked into a private
# root under .toolchain/ with a private apt configuration; the system's own apt sources and
# packages are never changed (installing that suite system-wide would replace the C library).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
tc="$top/.toolchain"
root="$tc/root"
stamp="$tc/stamp"
pkgs=(python3.14 python3.14-dev python3-pip python3.15-minimal libpython3.15-stdlib)
# Kept out of the root so that the host compiler keeps the host's C headers.
skip_re='^(libc6-dev|linux-libc-dev|libc-dev-bin)_'

say() { echo "provision: $*" >&2; }
die() { echo "provision: error: $*" >&2; exit 1; }

# Whether an interpreter is 3.14 with its headers and a pip that can install into a venv.
usable() {
  "$1" - <<'PY' >/dev/null 2>&1
import sys, sysconfig, os
assert sys.version_info[:2] == (3, 14)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
import pip
assert int(pip.__version__.split(".")[0]) >= 23
PY
}

# Host tools: the compilers, the build tools, the native test libraries, clang's fuzzer and
# sanitizer runtimes, valgrind, and tshark (the captures' tests open them as a user would).
host_tools() {
  local want=(g++ cmake ninja-build make patchelf libgtest-dev libgmock-dev clang
              libclang-rt-14-dev valgrind ser2net tshark) missing=()
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  [ "$(id -u)" -eq 0 ] || die "missing host packages (install them as root): ${missing[*]}"
  say "installing host packages: ${missing[*]}"
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
}

# The address of Debian's archive, as the machine's own apt sources name it.
archive_uri() {
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '/^URIs:/ {for (i = 2; i <= NF; i++) print $i}' | grep -E '/debian/?$' | head -n 1 || true)
  [ -n "$uri" ] || uri=$(grep -hE '^deb ' /etc/apt/sources.list 2>/dev/null |
        awk '{print $2}' | grep -E '/debian/?$' | head -n 1 || true)
  [ -n "$uri" ] || die "no Debian archive found in the machine's apt sources"
  echo "${uri%/}"
}

private_root() {
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${pkgs[*]}" ] && usable "$root/usr/bin/python3.14"; then
    return
  fi
  local a="$tc/apt"
  mkdir -p "$a/lists/partial" "$a/cache/archives/partial" "$a/parts" "$a/prefs" "$root"
  : > "$a/status"
  cat > "$a/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(archive_uri) sid main
SRC
  local opts=(-o "Dir::Etc::SourceList=$a/sources.list" -o "Dir::Etc::SourceParts=$a/parts"
              -o "Dir::Etc::Preferences=$a/prefs/none" -o "Dir::Etc::PreferencesParts=$a/prefs"
              -o "Dir::State=$a" -o "Dir::State::Lists=$a/lists" -o "Dir::State::status=$a/status"
              -o "Dir::Cache=$a/cache" -o "Debug::NoLocking=1" -o "APT::Architecture=amd64"
              -o "APT::Architectures=amd64" -o "APT::Install-Recommends=false")
  say "fetching the package lists of Debian's development suite into $a"
  apt-get "${opts[@]}" -qq update >&2 || die "apt-get update of the private configuration failed"
  say "downloading ${pkgs[*]} with their dependencies"
  apt-get "${opts[@]}" -qq -y --download-only install "${pkgs[@]}" >&2 ||
    die "could not download: ${pkgs[*]}"
  say "unpacking into $root"
  local n=0
  for deb in "$a"/cache/archives/*.deb; do
    [[ "$(basename "$deb")" =~ $skip_re ]] && continue
    dpkg -x "$deb" "$root"
    n=$((n + 1))
  done
  say "unpacked $n packages"
  local py="$root/usr/bin/python3.14" lib="$root/usr/lib/x86_64-linux-gnu"
  [ -x "$py" ] || die "python3.14 is missing from $root"
  for interpreter in "$py" "$root/usr/bin/python3.15"; do
    if [ -x "$interpreter" ]; then
      patchelf --set-interpreter "$lib/ld-linux-x86-64.so.2" --force-rpath --set-rpath "$lib" "$interpreter"
    fi
  done
  # Debian's pyconfig.h only includes the multiarch one; builds through pybind11's package need it whole.
  local inc="$root/usr/include/python3.14"
  [ -f "$root/usr/include/x86_64-linux-gnu/python3.14/pyconfig.h" ] &&
    cp "$root/usr/include/x86_64-linux-gnu/python3.14/pyconfig.h" "$inc/pyconfig.h"
  usable "$py" || die "the unpacked interpreter lacks its headers or pip"
  echo "${pkgs[*]}" > "$stamp"
  say "ready: $py"
}

host_tools
if [ -n "${PYTHON:-}" ]; then
  usable "$PYTHON" || die "PYTHON=$PYTHON is not a 3.14 with its headers and pip"
  echo "$PYTHON"; exit 0
fi
for cand in python3.14t python3.14; do
  p=$(command -v "$cand" || true)
  if [ -n "$p" ] && [ "$p" != "$root/usr/bin/python3.14" ] && usable "$p"; then
    say "using $p"; echo "$p"; exit 0
  fi
done
private_root
echo "$root/usr/bin/python3.14"
