# Sourced by the Windows end-to-end scripts (tests/windows_*.sh), which run
# kestrel.exe under Wine and check it from the Linux side. Each script is a
# table of cases, one ctest entry each:
#   SCRIPT --cases         lists its cases, one a line (CMake registers them)
#   SCRIPT CASE ARGS...    runs that case alone
# A script sets `cases` and defines a function for each case, named as the
# case up to its first dot; a case NAME.ROW calls NAME with ROW.
#
# `wine` is Wine's loader of the build's own width (scripts/wine-env puts it
# first on PATH): a run's process is then kestrel.exe's own, which a kill
# ends, and a path past 260 characters starts. The Wine prefix and its
# server are the suite's (scripts/windows-test), shared by every case.
# The script sets what the helpers read: exe, image, version and cases.
# shellcheck shell=bash disable=SC2154
set -euo pipefail
export LC_ALL=C.UTF-8 # ${#name} counts characters, as Windows does

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

zeros=0000000000000000000000000000000000000000
rule=$(printf -- '-%.0s' $(seq 49))

# list_or_start ARGS...: with --cases, prints the cases and exits; otherwise
# checks that $1 is one and makes the case's directory, $work, which goes
# with the case together with every process still running from it.
list_or_start() {
  if [[ ${1:-} == --cases ]]; then
    printf '%s\n' "${cases[@]}"
    exit 0
  fi
  local known
  for known in "${cases[@]}"; do
    [[ $known == "${1:-}" ]] && break
  done
  [[ $known == "${1:-}" ]] || fail "no case '${1:-}': $0 --cases lists them"
  work=$(mktemp -d)
  trap end_case EXIT
}

# Ends what the case started and still runs (a run or a trial child left by
# a failed check: each has $work or its Windows form in its command line),
# then removes $work.
end_case() {
  local windows p args
  windows=$(windows_path "$work")
  for p in /proc/[1-9]*; do
    [[ ${p#/proc/} != "$$" ]] || continue
    mapfile -d '' args 2>/dev/null <"$p/cmdline" || continue
    if [[ "${args[*]}" == *"$work/"* || "${args[*]}" == *"$windows\\"* ]]; then
      kill -9 "${p#/proc/}" 2>/dev/null || true
    fi
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# run_case NAME: runs the case NAME (a listed one).
run_case() {
  if [[ $1 == *.* ]]; then
    "${1%%.*}" "${1#*.}"
  else
    "$1"
  fi
}

# The Windows form of a Linux path, as Wine's drive Z: shows it.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# install DIR [NAME]: kestrel.exe copied into DIR as NAME (default
# kestrel.exe).
install() {
  mkdir -p "$1"
  cp "$exe" "$1/${2:-kestrel.exe}"
}

# run DIR [NAME]: runs DIR/NAME with standard output on a Linux pipe; sets
# $status and leaves the output in $work/out and $work/err. A crash starts
# Wine's debugger, which waits for ever: the timeout ends it.
run() {
  set +e
  timeout 120 wine "$1/${2:-kestrel.exe}" </dev/null 2>"$work/err" | cat >"$work/out"
  status=${PIPESTATUS[0]}
  set -e
}

# run_ok DIR [NAME]: runs DIR/NAME and checks that the run ended well:
# status 0, nothing on standard error, the 151-byte report. Prints the UID.
run_ok() {
  run "$@"
  [[ $status -eq 0 ]] || fail "$1: exit status $status: $(cat "$work/err")"
  [[ ! -s $work/err ]] || fail "$1: standard error: $(cat "$work/err")"
  local uid
  uid=$(sed -n 2p "$work/out" | tr -d '\r' | sed 's/^  uuid=//')
  if [[ ! $uid =~ ^[0-9]{40}$ ]] ||
    ! printf '%s\r\n  uuid=%s\r\n%s\r\n' "$rule" "$uid" "$rule" | cmp -s - "$work/out"; then
    fail "$1: not the report: $(cat -v "$work/out")"
  fi
  echo "$uid"
}

# stamp_uid FILE: the UID that the engine file FILE holds: its 16 stamp
# bytes 384 bytes before its end, as 40 digits; 40 zeros when it is shorter
# than that.
stamp_uid() {
  local size b
  size=$(stat -c %s "$1")
  if ((size < 384)); then
    echo "$zeros"
    return
  fi
  read -ra b < <(od -An -v -tu1 -j $((size - 384)) -N16 "$1")
  printf '%010u%05u%05u%010u%010u\n' \
    $((b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24)) $((b[4] | b[5] << 8)) \
    $((b[6] | b[7] << 8)) $((b[8] << 24 | b[9] << 16 | b[10] << 8 | b[11])) \
    $((b[12] << 24 | b[13] << 16 | b[14] << 8 | b[15]))
}

# stamped IMAGE FILE STAMP: writes IMAGE to FILE with the 16 bytes of the
# file STAMP as its stamp, as a build writes its db.dll.
stamped() {
  local size
  size=$(stat -c %s "$1")
  cp "$1" "$2"
  dd if="$3" of="$2" bs=1 seek=$((size - 384)) conv=notrunc status=none
}

# is_stamped_image FILE: whether FILE is the carried engine image ($image)
# but for its 16 stamp bytes.
is_stamped_image() {
  local size differing
  size=$(stat -c %s "$image")
  [[ $(stat -c %s "$1") -eq $size ]] || return 1
  differing=$({ cmp -l "$image" "$1" || true; } |
    awk -v lo=$((size - 384 + 1)) -v hi=$((size - 384 + 16)) \
      '$1 < lo || $1 > hi {bad++} END {print bad + 0}')
  [[ $differing -eq 0 ]]
}

# query DB SQL: SQL on the database DB, read with Linux's sqlite3 from a
# copy at a short path: the Linux engine opens no path longer than 512
# bytes.
query() {
  cp "$1" "$work/copy.db"
  sqlite3 -bail "$work/copy.db" "$2"
  rm -f "$work/copy.db"
}

# check_database DB UID NAME: whether DB is a complete database of this
# program for UID, made by an executable named NAME: the six meta rows in
# order, nothing else, and the executable's version ($version).
check_database() {
  local db=$1 uid=$2 name=$3 keys
  keys=$(query "$db" "SELECT group_concat(rowid, ' ') FROM (SELECT rowid FROM meta ORDER BY oid)") ||
    fail "$db: not a database Linux's sqlite3 can read"
  [[ $keys == "me generator version build uuid db.uuid" ]] || fail "$db: meta keys: $keys"
  [[ $(query "$db" "SELECT count(*) FROM sqlite_master") -eq 2 ]] || fail "$db: more than meta"
  [[ $(query "$db" "SELECT value FROM meta WHERE rowid='uuid'") == "$uid" ]] ||
    fail "$db: meta uuid is not $uid"
  [[ $(query "$db" "SELECT value FROM meta WHERE rowid='generator'") == "$name" ]] ||
    fail "$db: meta generator is not $name"
  [[ $(query "$db" "SELECT value FROM meta WHERE rowid='version'") == "$version" ]] ||
    fail "$db: meta version is not $version"
}

# entries DIR: the names in DIR, sorted, each followed by "|".
entries() { (cd "$1" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort | tr '\n' '|'); }

# names_of NAME...: the same form for the names given.
names_of() { printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' '|'; }

# check_installation DIR UID [NAME]: whether DIR holds exactly the
# installation of UID made by NAME: the stamped engine, the database, the
# executable and nothing else.
check_installation() {
  local dir=$1 uid=$2 name=${3:-kestrel.exe}
  [[ $uid != "$zeros" ]] || fail "$dir: no installation UID"
  is_stamped_image "$dir/db.dll" || fail "$dir: db.dll is not the stamped image"
  [[ $(stamp_uid "$dir/db.dll") == "$uid" ]] || fail "$dir: the UID is not db.dll's stamp"
  check_database "$dir/kestrel.db" "$uid" "$name"
  [[ $(entries "$dir") == "$(names_of db.dll kestrel.db "$name")" ]] ||
    fail "$dir: holds $(entries "$dir")"
}

# A sleep that starts no process: a read that times out on a pipe that
# never gets a byte.
exec {never}<> <(:)
nap() { read -r -t "$1" -u "$never" || true; }

# micros LATER EARLIER: microseconds between two $EPOCHREALTIME readings.
micros() { echo $((${1/./} - ${2/./})); }

# nap_micros N: a nap of N microseconds.
nap_micros() { nap "$(printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000)))"; }
