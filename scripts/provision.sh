#!/usr/bin/env bash
# Provides a CPython 3.14 with its headers and pip, and the host tools the native builds and
# tests need, and prints the interpreter's path as the last line of standard output. The private
# root also holds a CPython 3.15 (.toolchain/root/usr/bin/python3.15), which the tests use to see
# the modules refuse another interpreter version.
#   usage: provision.sh [--arm64]
# With --arm64 it provides instead what the 64-bit Arm wheel is built and checked with, and prints
# that folder (see arm64_root below).
# Everything else Python (the build backend, pybind11, pytest, mypy) comes from the package index
# into the project's venv, pinned by constraints.txt (see the Makefile).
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
# sanitizer runtimes, valgrind, tshark (the captures' tests open them as a user would), and the
# cross compiler with its C library for the Arm wheel (Debian 12's: glibc 2.36, so that the modules
# ask for no symbol newer than the wheel's tag promises).
host_tools() {
  local want=(g++ cmake ninja-build make patchelf libgtest-dev libgmock-dev clang
              libclang-rt-14-dev valgrind ser2net tshark g++-aarch64-linux-gnu
              libc6-dev-arm64-cross) missing=()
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

# apt's options for a private configuration in folder $1 on Debian's development suite, for
# architecture $2; the system's own sources, state and locks are never read or written.
apt_opts=()
private_apt() {
  local a=$1 arch=$2
  mkdir -p "$a/lists/partial" "$a/cache/archives/partial" "$a/parts" "$a/prefs"
  : > "$a/status"
  cat > "$a/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(archive_uri) sid main
SRC
  apt_opts=(-o "Dir::Etc::SourceList=$a/sources.list" -o "Dir::Etc::SourceParts=$a/parts"
            -o "Dir::Etc::Preferences=$a/prefs/none" -o "Dir::Etc::PreferencesParts=$a/prefs"
            -o "Dir::State=$a" -o "Dir::State::Lists=$a/lists" -o "Dir::State::status=$a/status"
            -o "Dir::Cache=$a/cache" -o "Debug::NoLocking=1" -o "APT::Architecture=$arch"
            -o "APT::Architectures=$arch" -o "APT::Install-Recommends=false")
  say "fetching the package lists of Debian's development suite ($arch) into $a"
  apt-get "${apt_opts[@]}" -qq update >&2 || die "apt-get update of the private configuration failed"
}

# Downloads packages $3... with their dependencies through the private configuration in folder
# $1 and unpacks them into root $2 (all but the C headers of skip_re).
fetch_into() {
  local a=$1 into=$2; shift 2
  say "downloading $* with their dependencies"
  apt-get "${apt_opts[@]}" -qq -y --download-only install "$@" >&2 || die "could not download: $*"
  say "unpacking into $into"
  mkdir -p "$into"
  local n=0
  for deb in "$a"/cache/archives/*.deb; do
    [[ "$(basename "$deb")" =~ $skip_re ]] && continue
    dpkg -x "$deb" "$into"
    n=$((n + 1))
  done
  say "unpacked $n packages"
}

private_root() {
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${pkgs[*]}" ] && usable "$root/usr/bin/python3.14"; then
    return
  fi
  private_apt "$tc/apt" amd64
  fetch_into "$tc/apt" "$root" "${pkgs[@]}"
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

# For the 64-bit Arm wheel, .toolchain/arm64/ holds:
#   root/          the development suite's arm64 CPython 3.14 with its headers and the libraries it
#                  runs on (the emulator's -L prefix; the modules are compiled against the cross C
#                  library, not this one), and the C++ runtime for the build's own speed_table tool;
#   qemu-aarch64   that suite's user-mode emulator, a static binary (Debian 12's 7.2 lacks the
#                  terminal calls of the newer C library: tcgetattr fails with ENOSYS);
#   python3.14     the Arm interpreter run through the emulator, for builds and tests.
# No binfmt handler is registered: everything Arm runs through qemu-aarch64 by name.
arm_pkgs=(python3.14 python3.14-dev libstdc++6)
qemu_pkg=qemu-user
arm64_root() {
  local dir="$tc/arm64"
  local want="${arm_pkgs[*]} $qemu_pkg"
  if [ -f "$dir/stamp" ] && [ "$(cat "$dir/stamp")" = "$want" ] &&
     "$dir/python3.14" -c 'import sys; assert sys.version_info[:2] == (3, 14)' >/dev/null 2>&1; then
    echo "$dir"; return
  fi
  rm -rf "$dir/root" "$dir/qemu-aarch64" "$dir/python3.14" "$dir/stamp"
  mkdir -p "$dir"
  private_apt "$dir/apt" arm64
  fetch_into "$dir/apt" "$dir/root" "${arm_pkgs[@]}"
  local inc="$dir/root/usr/include/python3.14"
  [ -f "$dir/root/usr/include/aarch64-linux-gnu/python3.14/pyconfig.h" ] ||
    die "the arm64 python3.14-dev lacks its pyconfig.h"
  cp "$dir/root/usr/include/aarch64-linux-gnu/python3.14/pyconfig.h" "$inc/pyconfig.h"
  # The suite's packages keep everything under /usr; a system's /lib is a link there.
  for d in lib bin sbin; do [ -e "$dir/root/$d" ] || ln -s "usr/$d" "$dir/root/$d"; done
  # The emulator alone, out of the package that holds one for every architecture.
  private_apt "$dir/apt-host" amd64
  say "downloading $qemu_pkg"
  (cd "$dir/apt-host" && apt-get "${apt_opts[@]}" -o APT::Sandbox::User=root -qq download "$qemu_pkg" >&2) ||
    die "could not download $qemu_pkg"
  dpkg-deb --fsys-tarfile "$dir"/apt-host/"${qemu_pkg}"_*.deb |
    tar -x -O ./usr/bin/qemu-aarch64 > "$dir/qemu-aarch64" || die "no qemu-aarch64 in $qemu_pkg"
  chmod +x "$dir/qemu-aarch64"
  rm -f "$dir"/apt-host/*.deb
  cat > "$dir/python3.14" <<'SH'
#!/bin/sh
# The arm64 CPython 3.14 under user-mode emulation.
here=$(dirname "$(readlink -f "$0")")
exec "$here/qemu-aarch64" -L "$here/root" "$here/root/usr/bin/python3.14" "$@"
SH
  chmod +x "$dir/python3.14"
  "$dir/python3.14" -c 'import sys; assert sys.version_info[:2] == (3, 14)' ||
    die "the arm64 interpreter does not run under $dir/qemu-aarch64"
  echo "$want" > "$dir/stamp"
  say "ready: $dir ($("$dir/qemu-aarch64" --version | head -n 1); $("$dir/python3.14" -c 'import platform; print(platform.machine(), platform.python_version())'))"
  echo "$dir"
}

host_tools
if [ "${1:-}" = "--arm64" ]; then
  arm64_root; exit 0
fi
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
