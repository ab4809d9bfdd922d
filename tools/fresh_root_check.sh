#!/usr/bin/env bash
# Proves the README's two commands on a machine that has nothing but Debian 12: makes a fresh
# Debian root with mmdebstrap, copies a clone of the commit into it, runs ./run.sh (the demo,
# which ends by itself) and then ./test.sh in it with chroot as root, and fails when either fails
# or when any test of the suite did not run. The root is unmounted and removed however the check
# ends.
#
#   tools/fresh_root_check.sh [COMMIT]     (default: HEAD; needs root, mmdebstrap and git)
#
# The packages come from the mirror this machine's apt is set up with (its sources.list and
# sources.list.d, one-line and deb822 files alike, as apt itself reads them), never from one
# written here. FRESH_ROOT_DIR names the folder the root is made in (default: a new one in
# ${TMPDIR:-/tmp}); the root lives in memory there, a tmpfs of FRESH_ROOT_MEMORY (default 8G;
# about 3G are used), so that dpkg's writes cost little and the root's removal is an unmount;
# FRESH_ROOT_MEMORY=0 keeps it on the disk. FRESH_ROOT_VARIANT names the mmdebstrap variant
# (default: apt, the least that can install packages).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
commit="${1:-HEAD}"
suite=bookworm

say() {
  echo "fresh root: $*" >&2
}
die() {
  say "$*"
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root (mmdebstrap, mount and chroot)"
for tool in mmdebstrap git unshare apt-get apt-config; do
  command -v "$tool" >/dev/null || die "$tool is not installed; tools/install_deps.sh ci installs it"
done

# The mounts are made in a mount namespace of the check's own, so that none of them can reach the
# host's /dev or /proc, and the kernel takes them all away when the check's last process ends,
# even one killed without a chance to clean up.
if [ -z "${ZELTAVO_FRESH_ROOT_NAMESPACE:-}" ]; then
  ZELTAVO_FRESH_ROOT_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

sha="$(git -C "$repo" rev-parse --verify "$commit^{commit}")" || die "no commit $commit in $repo"

# The Debian 12 suites among the sources apt is set up with: one "deb URI SUITE COMPONENTS" line
# each, for bookworm, bookworm-updates and bookworm-security wherever this machine takes them
# from. Other archives the machine may list are left out: a fresh Debian machine has none.
mirrors=()
# shellcheck disable=SC2016 # the fields are apt's, which apt fills in
fields='$(REPO_URI) $(RELEASE) $(COMPONENT)'
while read -r uri release components; do
  mirrors+=("deb $uri $release $components")
done < <(apt-get indextargets --format "$fields" 'Created-By: Packages' |
  awk -v suite="$suite" '$2 == suite || index($2, suite "-") == 1 {
      key = $1 " " $2
      if (!(key in seen)) { order[++n] = key; seen[key] = "" }
      if (index(" " seen[key] " ", " " $3 " ") == 0) seen[key] = seen[key] " " $3
    }
    END { for (i = 1; i <= n; i++) print order[i] seen[order[i]] }')
[ ${#mirrors[@]} -gt 0 ] || die "this machine's apt configuration lists no source of Debian $suite"

# What apt on this machine needs to reach that mirror (a proxy, or a mirror whose Release files
# are past their dates) goes into the root's apt too; nothing else of the machine does.
aptopts=()
while read -r line; do
  aptopts+=(--aptopt="$line")
done < <(apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy|ftp::Proxy) ' || true)

# A mirror reached over https needs the certificates to check it by, which the root's apt then
# needs too; a fresh Debian machine set up from such a mirror has them.
includes=()
if [[ "${mirrors[*]}" == *"deb https://"* ]]; then
  includes=(--include=ca-certificates)
fi

root="${FRESH_ROOT_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zeltavo-fresh-root.XXXXXX")}"
mkdir -p "$root"
# The folder is removed at the end, so it must hold nothing of anyone's.
[ -z "$(ls -A "$root")" ] || die "$root is not empty; name a new or empty folder"
# Everything left running in the root is ended, every mount in it is taken away, and the root is
# removed, on every way out.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local process
  for process in /proc/[0-9]*; do
    if [ "$(readlink "$process/root" 2>/dev/null)" = "$root" ]; then
      kill -9 "${process#/proc/}" 2>/dev/null || true
    fi
  done
  local mount
  for mount in $(findmnt -rn -o TARGET | grep -F "$root/" | sort -r); do
    umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || true
  done
  if mountpoint -q "$root"; then
    umount "$root" 2>/dev/null || umount -l "$root" 2>/dev/null || true
  fi
  if findmnt -rn -o TARGET | grep -qF "$root"; then
    say "could not unmount everything in $root; left in place"
  else
    rm -rf --one-file-system "$root"
    say "root removed; $((SECONDS - start)) s in all"
  fi
  exit "$status"
}
start=$SECONDS
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

memory="${FRESH_ROOT_MEMORY:-8G}"
if [ "$memory" != 0 ]; then
  mount -t tmpfs -o "size=$memory,mode=755" fresh-root "$root"
fi
variant="${FRESH_ROOT_VARIANT:-apt}"
say "making a fresh Debian $suite root ($variant) in $root from: ${mirrors[*]}"
mmdebstrap --quiet --variant="$variant" "${aptopts[@]}" "${includes[@]}" "$suite" "$root" "${mirrors[@]}" ||
  die "mmdebstrap could not make the root"
say "root made in $((SECONDS - start)) s"

# A clone of the commit, as a new user's would be, in root's home.
work=/root/zeltavo
git clone --quiet --no-hardlinks "$repo" "$root$work"
git -C "$root$work" -c advice.detachedHead=false checkout --quiet "$sha"

# What the suite needs of a running system: processes, a terminal for the console's test, shared
# memory for the display server, and name lookups for apt.
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount -t tmpfs -o mode=755,size=64M dev "$root/dev"
for node in null zero full random urandom tty; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# A login's environment and nothing of this one's.
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd $work && $1" </dev/null
}

step=$SECONDS
say "./run.sh"
in_root ./run.sh || die "./run.sh failed in the fresh root (status $?)"
say "./run.sh passed in $((SECONDS - step)) s"

step=$SECONDS
say "./test.sh"
log="$root/root/test.log"
set +e
in_root ./test.sh 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || die "./test.sh failed in the fresh root (status $status)"
# ctest counts a skipped test as passed; here a skip is a missing install step.
if grep -qE '\(Skipped\)|\(Not Run\)|\(Disabled\)|tests? did not run' "$log"; then
  grep -E '\(Skipped\)|\(Not Run\)|\(Disabled\)' "$log" >&2 || true
  die "./test.sh passed in the fresh root, but not every test ran: an install step is missing"
fi
summary="$(grep -E '^[0-9]+% tests passed, 0 tests failed out of [0-9]+$' "$log" || true)"
if [ -z "$summary" ] || [ "${summary##* }" -eq 0 ]; then
  die "./test.sh in the fresh root ran no test"
fi
say "./test.sh passed in $((SECONDS - step)) s: ${summary##* } tests, none skipped"
say "passed in $((SECONDS - start)) s"
