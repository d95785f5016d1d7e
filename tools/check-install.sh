#!/usr/bin/env bash
# Checks what a user gets from `make install` and `make deb`, after a build:
#   install  installs into a temporary DESTDIR, checks every file is there,
#            renders every man page with all warnings on (any warning fails)
#            and runs the installed programs;
#   deb      builds the package, lists its contents and dependencies, unpacks
#            it (dpkg -x) and runs simfs --version and a short session from
#            the unpacked tree; as root under CI, also installs it with
#            apt-get and removes it again.
# With no argument, both.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
tools/ensure-deps.sh groff-base dpkg-dev

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "check-install: $*" >&2
  exit 1
}

programs=(simfs simfs-check simfs-view simfs-mount simfs-lab)
man_pages=(man1/simfs.1 man1/simfs-view.1 man1/simfs-lab.1 man8/simfs-check.8 man8/simfs-mount.8)
version=$(sed -n 's/^project(simfs VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || fail "no version in CMakeLists.txt"

# The files of an installation under the prefix $1.
expect_installed() {
  local usr=$1 file files=(share/doc/simfs/README.md share/doc/simfs/docs/trace.md)
  for file in "${programs[@]}"; do files+=("bin/$file" "share/bash-completion/completions/$file"); done
  for file in "${man_pages[@]}"; do files+=("share/man/$file.gz"); done
  for file in "${files[@]}"; do
    [[ -f $usr/$file ]] || fail "missing: $usr/$file"
  done
  [[ -x $usr/bin/simfs ]] || fail "$usr/bin/simfs cannot be run"
}

# Every program of the prefix $1 names the version; the folder stays empty.
expect_versions() {
  local usr=$1 program out
  mkdir "$scratch/empty"
  for program in "${programs[@]}"; do
    out=$(cd "$scratch/empty" && "$usr/bin/$program" --version)
    [[ $out == "$program $version" ]] || fail "$program --version printed '$out'"
  done
  [[ -z $(ls -A "$scratch/empty") ]] || fail "--version left files behind"
  rmdir "$scratch/empty"
}

# A short session with the shell of the prefix $1, checked by its checker.
expect_session() {
  local usr=$1 out
  mkdir "$scratch/session"
  out=$(cd "$scratch/session" && printf 'mkdir a\ntouch a/f 3\ncd a\nls\nexit\n' | env -u TERM "$usr/bin/simfs" 2>/dev/null)
  [[ $out == *"[Init] File system created successfully!"* && $out == *"  f"* &&
    $out == *"[Exit] File system metadata saved, exit successfully!" ]] || fail "the session printed: $out"
  out=$(cd "$scratch/session" && "$usr/bin/simfs-check")
  [[ $out == "file.sys: clean, 3/8192 inodes, 5/15868 blocks" ]] || fail "simfs-check printed: $out"
  rm -rf "$scratch/session"
}

check_install() {
  local dest=$scratch/dest page text warnings
  make install DESTDIR="$dest" PREFIX=/usr >/dev/null
  expect_installed "$dest/usr"
  for page in "${man_pages[@]}"; do
    text=$(zcat "$dest/usr/share/man/$page.gz")
    warnings=$(groff -man -ww -z <<<"$text" 2>&1)
    [[ -z $warnings ]] || fail "$page: $warnings"
    [[ $(head -1 <<<"$text") == *"\"simfs $version\""* ]] || fail "$page: its title names no version $version"
  done
  # The completion loads and answers for each program.
  bash -c 'source "$1/simfs-check" && COMP_WORDS=(simfs-check --ver) && COMP_CWORD=1 && _simfs_check &&
    [[ "${COMPREPLY[*]}" == --version ]] && COMP_WORDS=(simfs-lab cr) && _simfs_lab &&
    [[ "${COMPREPLY[*]}" == crash ]]' _ "$dest/usr/share/bash-completion/completions" ||
    fail "the bash completion does not answer"
  expect_versions "$dest/usr"
  expect_session "$dest/usr"
  echo "check-install: make install: ${#programs[@]} programs, ${#man_pages[@]} man pages without warnings, docs, completion"
}

check_deb() {
  local deb depends
  make deb >/dev/null
  deb=$(ls -t "$root"/simfs_"$version"_*.deb | head -1)
  [[ $(basename "$deb") == "simfs_${version}_$(dpkg --print-architecture).deb" ]] || fail "package named $deb"
  echo "check-install: $(basename "$deb")"
  dpkg-deb --contents "$deb"
  depends=$(dpkg-deb --field "$deb" Depends)
  echo "Depends: $depends"
  for needed in fuse3 libc6 libfuse3-3 libcpp-httplib; do
    [[ $depends == *"$needed"* ]] || fail "the package does not depend on $needed"
  done
  dpkg -x "$deb" "$scratch/unpacked"
  expect_installed "$scratch/unpacked/usr"
  expect_versions "$scratch/unpacked/usr"
  expect_session "$scratch/unpacked/usr"

  # A real install and removal, where this is a throwaway CI machine.
  if [[ ${CI:-} == true && $(id -u) -eq 0 ]] && ! dpkg-query -W simfs >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb" >/dev/null
    expect_versions /usr
    [[ $(command -v simfs-check) == /usr/bin/simfs-check ]] || fail "simfs-check is not on the PATH"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y simfs >/dev/null
    ! dpkg-query -W simfs >/dev/null 2>&1 || fail "simfs stayed installed"
    echo "check-install: installed with apt-get, run from the PATH, removed"
  fi
}

case ${1:-all} in
install) check_install ;;
deb) check_deb ;;
all)
  check_install
  check_deb
  ;;
*) fail "usage: tools/check-install.sh [install | deb]" ;;
esac
