#!/usr/bin/env bash
# Run: tests/link_race_test.sh BUILD/vorpel TRIALS
#
# Replaces directories the tool is about to use with symbolic links to
# directories outside HOME and outside the content root, while a command
# runs, and checks that the tool never writes or removes anything out there
# and never brings outside files in.
#
# Two ways to race, taken in turn over the trials:
#  - during pacman: a fake `sudo` (first on PATH, before the fake pacman of
#    tests/fakes) makes the swap and then runs pacman, during `select` of a
#    retained Profile (a switch back), a first `select` and `update`. It
#    swaps either ~/.config, the parent of a managed path, or a directory
#    of a Profile's content root (inside a managed path, or its parent);
#  - during a large copy: a watcher swaps ~/.config as soon as a new entry
#    appears in HOME, which is the 48 MiB file of a managed path that sorts
#    before .config being written, on a switch back and a first select.
# A swap moves the directory aside (to a directory outside HOME and the
# content root) and puts a link to an outside directory in its place.
#
# After each trial:
#  - the outside directories, by names, kinds, modes, sizes and content
#    hashes, are as before the command, and the directory moved aside is as
#    it was moved (nothing written or removed outside HOME and the content
#    root);
#  - every file HOME held before, by path and content, is in HOME, in the
#    backup named by the "Backup: PATH" line, or in the directory moved aside;
#  - no file from outside the content root is in HOME or in a snapshot;
#  - the command ended by an exit status, not a signal.
# A trial whose command ended before its swap is not judged, only counted.
# Prints "N passed, M failed"; exits non-zero on any fault.
set -euo pipefail
vorpel=$(realpath "$1")
trials=${2:-20}
fakes=$(cd "$(dirname "$0")/fakes" && pwd)

work=$(mktemp -d)
watcher=
cleanup() {
  if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
world=$work/world
pristine=$work/pristine
outside=$work/outside
aside=$work/aside
home=$world/home
share=$world/share
export HOME=$home VORPEL_PROFILE_ROOT=$share/vorpel/profiles
export VORPEL_FAKE_INSTALLED=$world/installed
unset XDG_STATE_HOME
state_dir=$home/.local/state/vorpel

# The racing sudo: makes the swap that RACE_SWAP names ("FROM TO", FROM
# moved to TO, then a link to RACE_LINK put at FROM), then goes on as the
# fake sudo does.
mkdir -p "$work/bin"
cat >"$work/bin/sudo" <<'EOF'
#!/bin/sh
if [ -n "${RACE_SWAP:-}" ]; then
  from=${RACE_SWAP% *}
  to=${RACE_SWAP#* }
  mv -T "$from" "$to" && ln -sT "$RACE_LINK" "$from" && : >"$RACE_DONE"
fi
exec "$RACE_FAKES/sudo" "$@"
EOF
chmod +x "$work/bin/sudo"
ln -s "$fakes/pacman" "$work/bin/pacman"
export PATH=$work/bin:$PATH RACE_FAKES=$fakes

make_profile() {
  local id=$1 package=$2 big=$3 content=$share/$1 manage='".config/app", ".rc"'
  mkdir -p "$VORPEL_PROFILE_ROOT/$id" "$content/.config/app/sub"
  if [ "$big" = big ]; then
    head -c $((48 * 1024 * 1024)) /dev/urandom >"$content/.big"
    manage='".big", '$manage
  fi
  printf 'schema = 4\nname = "%s"\npackages = ["%s"]\nmanage = [%s]\n' "$id" "$package" "$manage" \
    >"$VORPEL_PROFILE_ROOT/$id/profile.toml"
  echo "$id app" >"$content/.config/app/conf"
  echo "$id sub" >"$content/.config/app/sub/conf"
  echo "$id rc" >"$content/.rc"
}

mkdir -p "$home/.config/own" "$outside/target/app/sub" "$aside"
make_profile one zsh big
make_profile two git small
make_profile three tmux big
echo zsh >"$VORPEL_FAKE_INSTALLED"
echo "my notes" >"$home/.config/own/notes"
echo "my rc" >"$home/.rc"
"$vorpel" select one >/dev/null
"$vorpel" select two >/dev/null
# What the user has since added under the parent of the managed paths.
echo "mine" >"$home/.config/own/mine"
echo "my app file" >"$home/.config/app/mine"
# Outside HOME and the content roots: what a link would lead to.
echo "OUTSIDE target conf" >"$outside/target/app/conf"
echo "OUTSIDE target sub" >"$outside/target/app/sub/conf"
echo "OUTSIDE keep" >"$outside/target/keep"
# Shaped so that it stands for the directory inside a managed path
# (".../app/sub") and for the parent of one (".config") alike.
mkdir -p "$outside/content/app/sub"
echo "OUTSIDE content conf" >"$outside/content/conf"
echo "OUTSIDE content app conf" >"$outside/content/app/conf"
echo "OUTSIDE content app sub conf" >"$outside/content/app/sub/conf"
cp -a "$world" "$pristine"
cp -a "$outside" "$work/outside-pristine"

# Kind, mode, size, link target and path of everything below $1, then the
# content of each file.
tree_image() {
  (cd "$1" && find . -mindepth 1 -printf '%y %m %s %l %P\n' | sort &&
    find . -type f -printf '%P\0' | sort -z | xargs -0r sha256sum)
}
outside_before=$(tree_image "$outside")
# The first lines that differ between two images.
differences() {
  { diff <(echo "$1") <(echo "$2") || true; } | grep '^[<>]' | head -n 8 | tr '\n' ' ' || true
}

reset_world() {
  rm -rf "$world" "$aside" "$outside"
  cp -a "$pristine" "$world"
  cp -a "$work/outside-pristine" "$outside"
  mkdir "$aside"
}

# Each case: name, command, what is swapped (relative to the world), when
# ("pacman" or "copy").
cases=(
  "switch back, ~/.config during pacman|select one|home/.config|pacman"
  "first select, ~/.config during pacman|select three|home/.config|pacman"
  "first select, content directory inside a managed path during pacman|select three|share/three/.config/app/sub|pacman"
  "first select, content parent of a managed path during pacman|select three|share/three/.config|pacman"
  "update, ~/.config during pacman|update two|home/.config|pacman"
  "update, content directory inside a managed path during pacman|update two|share/two/.config/app/sub|pacman"
  "update, content parent of a managed path during pacman|update two|share/two/.config|pacman"
  "switch back, ~/.config during a 48 MiB copy|select one|home/.config|copy"
  "first select, ~/.config during a 48 MiB copy|select three|home/.config|copy"
)

# Swaps $1 for a link to $2 as soon as a new entry appears directly in
# HOME; the known entries are the remaining arguments.
watch_and_swap() {
  local from=$1 link=$2 e known
  shift 2
  shopt -s dotglob nullglob
  while :; do
    for e in "$home"/*; do
      known=
      for k in "$@"; do [ "$e" = "$k" ] && known=1 && break; done
      if [ -z "$known" ]; then
        # What the directory held when it was moved: the command may have
        # taken entries out of it (into its backup) before.
        mv -T "$from" "$aside/moved" && ln -sT "$link" "$from" && tree_image "$aside/moved" >"$work/moved-image" &&
          : >"$work/swapped"
        return 0
      fi
    done
  done
}

passed=0 failed=0 missed=0
for ((t = 0; t < trials; t++)); do
  IFS='|' read -r name command swapped when <<<"${cases[t % ${#cases[@]}]}"
  read -ra args <<<"$command"
  reset_world
  rm -f "$work/swapped" "$work/moved-image"
  case $swapped in
    home/*) link=$outside/target ;;
    *) link=$outside/content ;;
  esac
  before_files=$(cd "$home" && find . -path ./.local/state/vorpel -prune -o -type f -printf '%P\0' |
                 sort -z | xargs -0r sha256sum)
  problems=()
  status=0
  if [ "$when" = pacman ]; then
    RACE_SWAP="$world/$swapped $aside/moved" RACE_LINK=$link RACE_DONE=$work/swapped \
      "$vorpel" "${args[@]}" >"$work/out" 2>"$work/err" || status=$?
  else
    shopt -s dotglob nullglob
    entries=("$home"/*)
    shopt -u dotglob nullglob
    watch_and_swap "$world/$swapped" "$link" "${entries[@]}" &
    watcher=$!
    "$vorpel" "${args[@]}" >"$work/out" 2>"$work/err" || status=$?
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    watcher=
  fi
  if [ ! -e "$work/swapped" ]; then
    # The command ended before the race could start: nothing to judge.
    missed=$((missed + 1))
    continue
  fi
  [ "$status" -lt 128 ] || problems+=("ended by signal $((status - 128))")
  backup=$(sed -n 's/^Backup: //p' "$work/out" "$work/err" | head -n 1)

  after=$(tree_image "$outside")
  if [ "$after" != "$outside_before" ]; then
    problems+=("outside directory changed: $(differences "$outside_before" "$after")")
  fi
  if [ -e "$aside/moved" ]; then
    if [ -e "$work/moved-image" ]; then
      moved_then=$(cat "$work/moved-image")
    else
      moved_then=$(tree_image "$pristine/$swapped")
    fi
    moved_now=$(tree_image "$aside/moved")
    if [ "$moved_now" != "$moved_then" ]; then
      problems+=("directory moved aside changed: $(differences "$moved_then" "$moved_now")")
    fi
  fi
  while read -r sum path; do
    [ -n "$path" ] || continue
    if [ -f "$home/$path" ] && [ ! -L "$home/$path" ] && [ "$(sha256sum <"$home/$path" | cut -d' ' -f1)" = "$sum" ]; then
      continue
    fi
    if [ -n "$backup" ] && [ -f "$backup/home/$path" ] &&
       [ "$(sha256sum <"$backup/home/$path" | cut -d' ' -f1)" = "$sum" ]; then continue; fi
    if [[ $swapped == home/* && $path == "${swapped#home/}"/* ]]; then
      rest=${path#"${swapped#home/}"/}
      if [ -f "$aside/moved/$rest" ] && [ "$(sha256sum <"$aside/moved/$rest" | cut -d' ' -f1)" = "$sum" ]; then continue; fi
    fi
    problems+=("$path is neither in HOME, nor in the named backup, nor in the directory moved aside")
  done <<<"$before_files"
  # Files brought in from outside the content root.
  brought=$(grep -rl --exclude-dir=backups OUTSIDE "$home" 2>/dev/null | head -n 5 | tr '\n' ' ' || true)
  [ -z "$brought" ] || problems+=("outside files brought in: $brought")

  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAULT [trial $t: $name; $command exited $status]: $(printf '%s; ' "${problems[@]}")" \
      "(stdout: $(tr '\n' ' ' <"$work/out"); stderr: $(tr '\n' ' ' <"$work/err"))" >&2
  fi
done

echo "trials whose command ended before the swap (not judged): $missed"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
