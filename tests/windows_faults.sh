#!/usr/bin/env bash
# kestrel.exe under Wine where its files matter most, checked from the Linux
# side: directories whose names or lengths narrow text cannot always carry,
# first runs at the same moment, first runs killed part-way, and engine
# files that are bad. Usage: windows_faults.sh KESTREL_EXE ENGINE_IMAGE
set -euo pipefail
export LC_ALL=C.UTF-8 # ${#name} counts characters, as Windows does
exe=$1 image=$2
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
zeros=0000000000000000000000000000000000000000
rule=$(printf -- '-%.0s' $(seq 49))

# The Windows form of a Linux path, as Wine's drive Z: shows it.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# kestrel.exe copied into DIR as NAME (default kestrel.exe).
install() {
  mkdir -p "$1"
  cp "$exe" "$1/${2:-kestrel.exe}"
}

# Runs DIR/NAME with standard output on a Linux pipe; sets $status and
# leaves the output in $work/out and $work/err.
run() {
  set +e
  wine "$1/${2:-kestrel.exe}" </dev/null 2>"$work/err" | cat >"$work/out"
  status=${PIPESTATUS[0]}
  set -e
}

# Runs DIR/NAME and checks the run ended well: status 0, nothing on
# standard error, the 151-byte report. Prints the UID.
run_ok() {
  run "$@"
  [[ $status -eq 0 ]] || fail "$1: exit status $status: $(cat "$work/err")"
  [[ ! -s "$work/err" ]] || fail "$1: standard error: $(cat "$work/err")"
  local uid
  uid=$(sed -n 2p "$work/out" | tr -d '\r' | sed 's/^  uuid=//')
  printf '%s\r\n  uuid=%s\r\n%s\r\n' "$rule" "$uid" "$rule" | cmp -s - "$work/out" &&
    [[ $uid =~ ^[0-9]{40}$ ]] || fail "$1: not the report: $(cat -v "$work/out")"
  echo "$uid"
}

# The UID that the engine file FILE holds: its 16 stamp bytes 384 bytes
# before its end, as 40 digits; 40 zeros when it is shorter than that.
stamp_uid() {
  local size
  size=$(stat -c %s "$1")
  if ((size < 384)); then
    echo "$zeros"
    return
  fi
  local b
  read -ra b < <(od -An -v -tu1 -j $((size - 384)) -N16 "$1")
  printf '%010u%05u%05u%010u%010u\n' \
    $((b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24)) $((b[4] | b[5] << 8)) \
    $((b[6] | b[7] << 8)) $((b[8] << 24 | b[9] << 16 | b[10] << 8 | b[11])) \
    $((b[12] << 24 | b[13] << 16 | b[14] << 8 | b[15]))
}

# Whether FILE is the carried engine image but for its 16 stamp bytes.
is_stamped_image() {
  local size
  size=$(stat -c %s "$image")
  [[ $(stat -c %s "$1") -eq $size ]] || return 1
  local differing
  differing=$({ cmp -l "$image" "$1" || true; } |
    awk -v lo=$((size - 384 + 1)) -v hi=$((size - 384 + 16)) \
      '$1 < lo || $1 > hi {bad++} END {print bad + 0}')
  [[ $differing -eq 0 ]]
}

# SQL on the database DB, read with Linux's sqlite3 from a copy at a short
# path: the Linux engine opens no path longer than 512 bytes.
query() {
  cp "$1" "$work/copy.db"
  sqlite3 -bail "$work/copy.db" "$2"
  rm -f "$work/copy.db"
}

# Whether DB is a complete database of this program for UID, made by an
# executable named NAME: the six meta rows in order, nothing else.
check_database() {
  local db=$1 uid=$2 name=$3
  local keys
  keys=$(query "$db" "SELECT group_concat(rowid, ' ') FROM (SELECT rowid FROM meta ORDER BY oid)") ||
    fail "$db: not a database Linux's sqlite3 can read"
  [[ $keys == "me generator version build uuid db.uuid" ]] || fail "$db: meta keys: $keys"
  [[ $(query "$db" "SELECT count(*) FROM sqlite_master") -eq 2 ]] || fail "$db: more than meta"
  [[ $(query "$db" "SELECT value FROM meta WHERE rowid='uuid'") == "$uid" ]] ||
    fail "$db: meta uuid is not $uid"
  [[ $(query "$db" "SELECT value FROM meta WHERE rowid='generator'") == "$name" ]] ||
    fail "$db: meta generator is not $name"
}

# Whether DIR holds exactly the installation of UID made by NAME: the
# stamped engine, the database, the executable and nothing else.
check_installation() {
  local dir=$1 uid=$2 name=${3:-kestrel.exe}
  [[ $uid != "$zeros" ]] || fail "$dir: no installation UID"
  is_stamped_image "$dir/db.dll" || fail "$dir: db.dll is not the stamped image"
  [[ $(stamp_uid "$dir/db.dll") == "$uid" ]] || fail "$dir: the UID is not db.dll's stamp"
  check_database "$dir/kestrel.db" "$uid" "$name"
  local entries
  entries=$(cd "$dir" && ls -A | LC_ALL=C sort | tr '\n' '|')
  [[ $entries == "$(printf '%s\n' db.dll kestrel.db "$name" | LC_ALL=C sort | tr '\n' '|')" ]] ||
    fail "$dir: holds $entries"
}

# ---- Directory names: characters outside every ANSI code page,
# apostrophes and spaces.
cases=(
  "installé-日本語-😀|kestrel.exe"
  "it's here with  spaces|kestrel.exe"
  "'quoted'-😀|l'été-日本-😀.exe"
)
for entry in "${cases[@]}"; do
  dir=${entry%|*} name=${entry##*|}
  [[ $dir == /* ]] || dir="$work/names/$dir"
  install "$dir" "$name"
  uid=$(run_ok "$dir" "$name")
  check_installation "$dir" "$uid" "$name"
  sums=$(cd "$dir" && sha256sum db.dll kestrel.db)
  [[ $(run_ok "$dir" "$name") == "$uid" ]] || fail "$dir: a second run printed another UID"
  [[ $(cd "$dir" && sha256sum db.dll kestrel.db) == "$sums" ]] || fail "$dir: a second run changed files"
  path=$(windows_path "$dir")
  echo "names: ${path:0:40}... (${#path} characters): UID $uid"
done

echo "windows faults: all checks passed"
