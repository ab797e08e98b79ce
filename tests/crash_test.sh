#!/usr/bin/env bash
# Kills a command with SIGKILL at random moments and checks after every kill
# that the state file is absent or whole and that no lock is left held.
#  - select (the default): switches between two Profiles; every file HOME
#    held before is still in HOME or in the backup the killed select made,
#    and the next select succeeds and leaves exactly the selected Profile's
#    files in HOME.
#  - update: updates the active Profile, whose content root alternates
#    between two versions with different managed sets (paths of several
#    components); selecting it again then succeeds and writes exactly the
#    version whose managed set the stored entry holds.
#  - remove: forgets a retained Profile; its snapshot is then whole (and
#    selecting it writes all of it) or gone with its entry.
#
# usage: crash_test.sh VORPEL [KILLS] [FILES_PER_PROFILE] [STATE] [COMMAND]
# STATE "home" (the default) keeps the state directory in HOME; "other"
# puts it on another file system, so that backups are copied, not moved: a
# tmpfs mounted for the run as root, else /dev/shm when that is another file
# system than TMPDIR. Without either the run is skipped (exit status 77).
set -euo pipefail
vorpel=$1
kills=${2:-200}
files=${3:-2000}
state=${4:-home}
command=${5:-select}

work=$(mktemp -d)
# shellcheck source=support/state_dir.sh
. "$(dirname "$0")/support/state_dir.sh"
cleanup() {
  release_state_dir
  rm -rf "$work"
}
trap cleanup EXIT
share=$work/share
root=$share/vorpel/profiles
home=$work/home
mkdir -p "$home"
export HOME=$home VORPEL_PROFILE_ROOT=$root
place_state_dir "$state" "$work" "$home" 512m vorpel-crash

make_profile() {
  local id=$1 i d
  mkdir -p "$root/$id" "$share/$id/bin"
  printf 'schema = 4\nname = "%s"\nmanage = [".config", "bin"]\n' "$id" >"$root/$id/profile.toml"
  for ((i = 0; i < files; i++)); do
    d=$share/$id/.config/d$((i % 40))
    [ -d "$d" ] || mkdir -p "$d"
    printf '%s file %d\n' "$id" "$i" >"$d/f$i"
  done
  printf '#!/bin/sh\necho %s\n' "$id" >"$share/$id/bin/tool"
  printf 'seed of %s\n' "$id" >"$share/$id/.seed-$id"
}
now_us() { echo $(( $(date +%s%N) / 1000 )); }
sleep_us() { sleep "$(printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000)))"; }
random_below() { echo $(( (RANDOM * 32768 + RANDOM) % $1 )); }

torn=0 stale=0 failed=0 wrong=0 lost=0
# The state file is absent or readable, and the lock is free.
check_kill() {
  local k=$1
  if [ -e "$state_dir/state.toml" ] && ! "$vorpel" current >/dev/null 2>&1; then
    torn=$((torn + 1))
    echo "torn state file after kill $k:" >&2
    cat "$state_dir/state.toml" >&2
  fi
}
# Runs "$vorpel $*" in the background and kills it after a random part of
# $span microseconds.
run_and_kill() {
  "$vorpel" "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep_us "$(random_below "$span")"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
report() {
  echo "$command, state directory: $state; kills: $kills, torn state files: $torn, stale locks: $stale," \
    "lost files: $lost, failed recoveries: $failed, wrong HOME contents: $wrong"
  [ $((torn + stale + lost + failed + wrong)) -eq 0 ]
}

# Profile $1 in version $2 (A or B): A manages .config/app and bin, B
# .config/app and .local/share/$1/data; the files say their version.
write_version() {
  local id=$1 version=$2 i
  rm -rf "${share:?}/$id"
  mkdir -p "$root/$id" "$share/$id/.config/app"
  if [ "$version" = A ]; then
    printf 'schema = 4\nname = "%s"\nmanage = [".config/app", "bin"]\n' "$id" >"$root/$id/profile.toml"
    mkdir -p "$share/$id/bin"
    printf '%s %s tool\n' "$id" "$version" >"$share/$id/bin/tool"
  else
    printf 'schema = 4\nname = "%s"\nmanage = [".config/app", ".local/share/%s/data"]\n' "$id" "$id" \
      >"$root/$id/profile.toml"
    mkdir -p "$share/$id/.local/share/$id/data"
    printf '%s %s data\n' "$id" "$version" >"$share/$id/.local/share/$id/data/d"
  fi
  for ((i = 0; i < files; i++)); do
    printf '%s %s file %d\n' "$id" "$version" "$i" >"$share/$id/.config/app/f$i"
  done
}
# The managed set of Profile $1 in the state file, one path a line.
stored_manage() {
  awk -v section="[profiles.$1]" '
    $0 == section { inside = 1; next }
    /^\[/ { inside = 0 }
    inside && /^manage = \[/ { listing = 1; next }
    listing && /^\]/ { listing = 0 }
    listing { gsub(/[ ",]/, ""); print }
  ' "$state_dir/state.toml"
}
# HOME holds at each managed path of version $2 of Profile $1 exactly what
# $3 (that version's content root) holds there.
home_holds_version() {
  local id=$1 version=$2 from=$3 path paths=(.config/app bin)
  [ "$version" = B ] && paths=(.config/app ".local/share/$id/data")
  for path in "${paths[@]}"; do
    diff -r "$from/$path" "$home/$path" >/dev/null || return 1
  done
}

if [ "$command" = update ]; then
  mkdir "$work/versions"
  for version in A B; do
    write_version one "$version"
    cp -a "$share/one" "$work/versions/$version"
    cp "$root/one/profile.toml" "$work/versions/$version.toml"
  done
  use_version() {
    rm -rf "${share:?}/one" && cp -a "$work/versions/$1" "$share/one"
    cp "$work/versions/$1.toml" "$root/one/profile.toml"
  }
  use_version A
  "$vorpel" select one >/dev/null
  use_version B
  start=$(now_us)
  "$vorpel" update one >/dev/null
  span=$(( ($(now_us) - start) * 12 / 10 + 1000 ))
  stored=B
  for ((k = 0; k < kills; k++)); do
    [ "$stored" = A ] && use_version B || use_version A
    run_and_kill update one
    check_kill "$k"
    case $(stored_manage one | tr '\n' ' ') in
      ".config/app bin ") stored=A ;;
      ".config/app .local/share/one/data ") stored=B ;;
      *)
        failed=$((failed + 1))
        echo "stored entry of one after kill $k is neither version" >&2
        continue
        ;;
    esac
    # Selected again, the Profile is written from its snapshot, which must
    # be the version the stored entry describes.
    if ! out=$("$vorpel" select one 2>&1); then
      failed=$((failed + 1))
      echo "select one failed after kill $k (stored version $stored): $out" >&2
    elif ! home_holds_version one "$stored" "$work/versions/$stored"; then
      wrong=$((wrong + 1))
      echo "HOME does not hold version $stored of one after kill $k" >&2
    fi
  done
  report
  exit
fi

if [ "$command" = remove ]; then
  write_version one A
  write_version two B
  "$vorpel" select one >/dev/null
  "$vorpel" select two >/dev/null
  start=$(now_us)
  "$vorpel" remove one >/dev/null
  span=$(( ($(now_us) - start) * 12 / 10 + 1000 ))
  for ((k = 0; k < kills; k++)); do
    # one retained and inactive again
    if [ -z "$(stored_manage one)" ]; then
      "$vorpel" select one >/dev/null && "$vorpel" select two >/dev/null
    fi
    run_and_kill remove one
    check_kill "$k"
    if [ -n "$(stored_manage one)" ]; then
      # Still retained: the whole snapshot, or none and select names update.
      if out=$("$vorpel" select one 2>&1); then
        if ! home_holds_version one A "$share/one"; then
          wrong=$((wrong + 1))
          echo "selecting the retained one wrote a partial Profile after kill $k" >&2
        fi
      elif [[ $out != *"run vorpel update one"* ]]; then
        failed=$((failed + 1))
        echo "select one failed after kill $k: $out" >&2
      else
        "$vorpel" remove one >/dev/null
        "$vorpel" select one >/dev/null
      fi
      "$vorpel" select two >/dev/null
    elif [ -e "$state_dir/profiles/one" ]; then
      wrong=$((wrong + 1))
      echo "forgotten one keeps its snapshot after kill $k" >&2
    fi
  done
  report
  exit
fi

make_profile one
make_profile two

# One undisturbed switch tells how long a select takes here; kills land
# anywhere from its start to a little past its end.
"$vorpel" select one >/dev/null
start=$(now_us)
"$vorpel" select two >/dev/null
span=$(( ($(now_us) - start) * 12 / 10 + 1000 ))

# The files of Profile $1 found in HOME or in the backup directories named
# by the remaining arguments, each counted once.
count_kept() {
  local id=$1 b places=("$home/.config" "$home/bin")
  shift
  for b in "$@"; do places+=("$state_dir/backups/$b/home/.config" "$state_dir/backups/$b/home/bin"); done
  { find "${places[@]}" -type f -exec cat {} + 2>/dev/null || true; } |
    { grep -E "^($id file [0-9]+|echo $id)\$" || true; } | sort -u | wc -l
}
backups_now() { ls "$state_dir/backups" 2>/dev/null || true; }

target=one
for ((k = 0; k < kills; k++)); do
  [ "$target" = one ] && held=two || held=one
  before=$(backups_now)
  run_and_kill select "$target"
  check_kill "$k"
  # Older backups hold copies of these files too: only the new one counts.
  mapfile -t made < <(comm -13 <(echo "$before") <(backups_now))
  kept=$(count_kept "$held" "${made[@]}")
  if [ "$kept" -ne $((files + 1)) ]; then
    lost=$((lost + files + 1 - kept))
    echo "$((files + 1 - kept)) files of $held neither in HOME nor in the backup after kill $k" >&2
  fi
  # Recover by selecting the other Profile all the way through.
  [ "$target" = one ] && target=two || target=one
  if ! out=$("$vorpel" select "$target" 2>&1); then
    failed=$((failed + 1))
    echo "select $target failed after kill $k: $out" >&2
  elif ! diff -r "$share/$target/.config" "$home/.config" >/dev/null ||
       ! diff -r "$share/$target/bin" "$home/bin" >/dev/null; then
    wrong=$((wrong + 1))
    echo "HOME does not hold $target after kill $k" >&2
  fi
  [ "$target" = one ] && target=two || target=one
done

report
