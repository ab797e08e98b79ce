#!/usr/bin/env bash
# Cuts the power under the state directory in the middle of a switch and
# after it, and checks that no file is lost and that the state file and the
# snapshots agree once the file system is mounted again.
#
# The state directory lives on an ext4 file system in a file (a loop
# device), HOME on another file system, so that backups are copies. The
# worst case of a cut is the one tested: everything done in HOME stays
# done, while of the state directory only what was written to its disk
# survives. A cut is a SIGKILL of the tool at a chosen system call (strace
# injects it at the Nth unlinkat, rename, renameat2 or fsync; or none, the
# command running to its end), followed at once by an ext4 shutdown that
# writes nothing more, not even the journal (the EXT4_IOC_SHUTDOWN ioctl
# with EXT4_GOING_FLAGS_NOLOGFLUSH, from a small C helper compiled here; no
# device-mapper target is needed). The file system is then unmounted and
# mounted again, which replays what of the journal reached the disk.
#
# After each cut:
#  - every file HOME held before the command, with its bytes, is in HOME or
#    in a backup directory of the state directory at its path below HOME;
#  - each Profile the state file retains has a snapshot holding exactly the
#    managed paths of its stored entry, with the bytes and permission bits
#    of its content root.
# Prints "N passed, M failed"; exits non-zero on any fault.
#
# usage: power_cut_test.sh VORPEL [STRIDE]
# STRIDE 1 (the default) cuts at every call; larger ones at the first, the
# last and every STRIDE-th between. Needs root, loop devices, mkfs.ext4, a
# C compiler and strace; skipped (status 77) without them.
set -euo pipefail
# The cuts come from strace, under which a sanitized build's leak check
# cannot run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0
vorpel=$(realpath "$1")
stride=${2:-1}
fakes=$(cd "$(dirname "$0")/fakes" && pwd)
# shellcheck source=support/snapshots.sh
. "$(dirname "$0")/support/snapshots.sh"

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "loop devices and mounts need root"
command -v losetup >/dev/null && command -v mkfs.ext4 >/dev/null || skip "losetup or mkfs.ext4 is not installed"
command -v strace >/dev/null && strace -qq -o /dev/null /bin/true 2>/dev/null || skip "strace is not installed or cannot trace here"
cc=$(command -v cc || command -v gcc || true)
[ -n "$cc" ] || skip "no C compiler for the shutdown helper"

work=$(mktemp -d)
mnt=$work/state-fs
loop=
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" || umount -l "$mnt" || true; fi
  if [ -n "$loop" ]; then losetup -d "$loop" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/shutdown.c" <<'EOF'
/* Shuts an ext4 file system down as a power cut would: nothing more is
   written, not even the journal. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, uint32_t)
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2
int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int fd = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (fd < 0) { perror(argv[1]); return 1; }
  uint32_t flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
  if (ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) != 0) { perror("EXT4_IOC_SHUTDOWN"); return 1; }
  return 0;
}
EOF
"$cc" -O -o "$work/shutdown" "$work/shutdown.c" || skip "the shutdown helper does not compile"

image=$work/state.img
truncate -s 128M "$image"
mkfs.ext4 -q -F "$image" || skip "mkfs.ext4 fails here"
mkdir "$mnt"
attach() {
  loop=$(losetup -f --show "$1") || skip "no loop device can be set up here"
  mount -t ext4 "$loop" "$mnt" || skip "the loop device cannot be mounted here"
}
detach() {
  umount "$mnt"
  losetup -d "$loop"
  loop=
}
attach "$image"
# The probe: a shutdown must work on this kernel.
"$work/shutdown" "$mnt" || skip "EXT4_IOC_SHUTDOWN is refused here"
detach
mkfs.ext4 -q -F "$image"

share=$work/share
home=$work/home
export HOME=$home VORPEL_PROFILE_ROOT=$share/vorpel/profiles XDG_STATE_HOME=$mnt
export PATH=$fakes:$PATH
state_dir=$mnt/vorpel
refs=$work/refs

make_profile() {
  local id=$1 content=$share/$1 i
  mkdir -p "$VORPEL_PROFILE_ROOT/$id" "$content/.config/app/sub" "$content/bin"
  printf 'schema = 4\nname = "%s"\nmanage = [".config/app", ".rc", "bin/tool"]\n' "$id" \
    >"$VORPEL_PROFILE_ROOT/$id/profile.toml"
  for i in 1 2 3 4 5 6 7 8; do
    head -c $((3000 * i)) /dev/urandom | base64 >"$content/.config/app/sub/f$i"
  done
  echo "$id app" >"$content/.config/app/conf"
  echo "$id rc" >"$content/.rc"
  printf '#!/bin/sh\necho %s\n' "$id" >"$content/bin/tool"
  chmod 755 "$content/bin/tool"
  chmod 600 "$content/.rc"
  mkdir -p "$refs/$id"
  cp -a "$content" "$refs/$id/content"
}
make_profile one
make_profile two
mkdir -p "$home/.config/app/mine" "$home/bin"
for i in 1 2 3 4; do head -c $((5000 * i)) /dev/urandom | base64 >"$home/.config/app/mine/m$i"; done
echo "my rc" >"$home/.rc"
echo "my tool" >"$home/bin/tool"
echo "my notes" >"$home/.config/notes"

# Two starting points, each a copy of HOME and an image of the state file
# system: before any select, and with Profile one active.
save_point() {
  rm -rf "$work/$1.home"
  cp -a "$home" "$work/$1.home"
  cp --sparse=always "$image" "$work/$1.img"
}
save_point fresh
attach "$image"
"$vorpel" select one >/dev/null
sync
detach
echo "my edit" >>"$home/.config/app/conf"
save_point one-active

restore() {
  rm -rf "$home"
  cp -a "$work/$1.home" "$home"
  cp --sparse=always "$work/$1.img" "$image"
  attach "$image"
}
home_files() {
  (cd "$home" && find . -type f -printf '%P\0' | sort -z | xargs -0r sha256sum)
}

# Each case: starting point and command.
cases=("fresh|select one" "one-active|select two" "one-active|select one")
cut_calls=(unlinkat rename renameat2 fsync)
passed=0 failed=0
for case in "${cases[@]}"; do
  IFS='|' read -r point command <<<"$case"
  read -ra args <<<"$command"
  # An undisturbed run tells how often each call is made.
  restore "$point"
  strace -f -qq -e signal=none -e trace="$(IFS=,; echo "${cut_calls[*]}")" -o "$work/trace" \
    "$vorpel" "${args[@]}" >/dev/null
  detach
  declare -A most=()
  while read -r name count; do most[$name]=$count; done < <(
    awk '$2 !~ /^<\.\.\./ { split($2, a, "("); n[a[1]]++ } END { for (s in n) print s, n[s] }' "$work/trace")
  points=("end")
  for sys in "${cut_calls[@]}"; do
    calls=${most[$sys]:-0}
    for ((n = 1; n <= calls; n++)); do
      if [ "$n" -ne 1 ] && [ "$n" -ne "$calls" ] && [ $((n % stride)) -ne 0 ]; then continue; fi
      points+=("$sys:$n")
    done
  done
  unset most
  for cut in "${points[@]}"; do
    label="$command from $point, cut at ${cut/:/ call }"
    restore "$point"
    before=$(home_files)
    status=0
    if [ "$cut" = end ]; then
      "$vorpel" "${args[@]}" >"$work/out" 2>"$work/err" || status=$?
    else
      # In a subshell of its own, whose shell reports the kill to nowhere.
      (
        strace -f -qq -o /dev/null -e signal=none -e trace="${cut%%:*}" \
          -e inject="${cut%%:*}:signal=KILL:when=${cut#*:}" \
          "$vorpel" "${args[@]}" >"$work/out" 2>"$work/err"
        exit $?
      ) 2>/dev/null || status=$?
    fi
    "$work/shutdown" "$mnt"
    # As after a reboot: a new loop device, the journal replayed on mount.
    detach
    attach "$image"
    problems=()
    while read -r sum path; do
      [ -n "$path" ] || continue
      if [ -f "$home/$path" ] && [ "$(sha256sum <"$home/$path" | cut -d' ' -f1)" = "$sum" ]; then continue; fi
      found= sizes=
      for b in "$state_dir"/backups/*/home; do
        [ -f "$b/$path" ] || continue
        if [ "$(sha256sum <"$b/$path" | cut -d' ' -f1)" = "$sum" ]; then found=1; break; fi
        sizes+=" $(stat -c %s "$b/$path")"
      done
      [ -n "$found" ] || problems+=("lost $path (backed up with other bytes, sizes:${sizes:- none})")
    done <<<"$before"
    while IFS= read -r line; do
      [ -z "$line" ] || problems+=("$line")
    done < <(snapshot_faults "$state_dir" "$refs")
    if [ ${#problems[@]} -eq 0 ]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "FAULT [$label; exit $status]: $(printf '%s; ' "${problems[@]}" | cut -c1-600)" >&2
    fi
    detach
  done
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
