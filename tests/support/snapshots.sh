# Sourced by the whole-process test scripts: checks that each Profile the
# state file retains has a managed snapshot that matches its stored entry.
#
# usage: snapshot_faults STATE_DIR REFS
# REFS holds, for each Profile id, the versions of its content root that a
# snapshot may have been taken from, one directory each: REFS/ID/NAME. A
# snapshot matches when, for one version, the managed paths of the stored
# entry are in profiles/ID/managed with the kinds, permission bits and bytes
# they have in that version, and nothing else is (the directories leading to
# a managed path of several components excepted). Prints one line per
# retained Profile whose snapshot does not match: "ID: absent" when its
# snapshot directory is missing, "ID: REASON" otherwise; nothing when all
# match.

# "ID<TAB>PATH<TAB>PATH..." for each retained entry of a state file as the
# tool writes it (a [profiles.ID] table whose manage array lists quoted
# paths, on one line or one a line).
retained_entries() {
  awk '
    function flush() { if (id != "") print line; id = ""; line = "" }
    function take(text,    rest, m) {
      rest = text
      while (match(rest, /"([^"\\]|\\.)*"/)) {
        m = substr(rest, RSTART + 1, RLENGTH - 2)
        line = line "\t" m
        rest = substr(rest, RSTART + RLENGTH)
      }
    }
    /^\[/ {
      flush(); in_manage = 0
      if (match($0, /^\[profiles\./)) {
        id = substr($0, RLENGTH + 1); sub(/\][ \t]*$/, "", id); gsub(/"/, "", id); line = id
      }
      next
    }
    id != "" && /^manage[ \t]*=/ {
      text = $0; sub(/^manage[ \t]*=[ \t]*/, "", text)
      take(text)
      in_manage = (text !~ /\]/)
      next
    }
    id != "" && in_manage { take($0); if ($0 ~ /\]/) in_manage = 0 }
    END { flush() }
  ' "$1"
}

# Kind, permission bits and path of each entry below DIR (paths relative to
# DIR), then the content of each regular file, limited to the given managed
# paths and what lies below them.
managed_listing() {
  local dir=$1
  shift
  (cd "$dir" && for p in "$@"; do
     [ -e "$p" ] || [ -L "$p" ] || { echo "missing $p"; continue; }
     find "$p" -printf '%y %m %p\n'
   done | sort
   for p in "$@"; do
     [ -e "$p" ] && find "$p" -type f -print0
   done | sort -z | xargs -0r sha256sum)
}

# The same for everything in a snapshot directory, leaving out the
# directories that only lead to a managed path.
snapshot_listing() {
  local dir=$1
  shift
  local ancestors=() p
  for p in "$@"; do
    while [[ $p == */* ]]; do
      p=${p%/*}
      ancestors+=("$p")
    done
  done
  (cd "$dir" && find . -mindepth 1 -printf '%y %m %P\n' |
     awk -v list="$(printf '%s\n' "${ancestors[@]}")" '
       BEGIN { n = split(list, a, "\n"); for (i = 1; i <= n; i++) if (a[i] != "") up[a[i]] = 1 }
       { path = $0; sub(/^[^ ]+ [^ ]+ /, "", path); if ($1 == "d" && (path in up)) next; print }' | sort
   find . -mindepth 1 -type f -printf '%P\0' | sort -z | xargs -0r sha256sum)
}

snapshot_faults() {
  local state_dir=$1 refs=$2 id paths snap got version matched
  [ -f "$state_dir/state.toml" ] || return 0
  while IFS= read -r entry; do
    IFS=$'\t' read -ra paths <<<"$entry"
    id=${paths[0]}
    paths=("${paths[@]:1}")
    snap=$state_dir/profiles/$id/managed
    if [ ! -d "$snap" ]; then
      echo "$id: absent"
      continue
    fi
    got=$(snapshot_listing "$snap" "${paths[@]}")
    matched=
    for version in "$refs/$id"/*/; do
      [ -d "$version" ] || continue
      if [ "$got" = "$(managed_listing "$version" "${paths[@]}")" ]; then
        matched=1
        break
      fi
    done
    if [ -z "$matched" ]; then
      echo "$id: snapshot does not match the stored entry (${paths[*]}): $(diff <(managed_listing "${version:-/nonexistent}" "${paths[@]}") <(echo "$got") | grep '^[<>]' | head -n 6 | tr '\n' ' ')"
    fi
  done < <(retained_entries "$state_dir/state.toml")
}
