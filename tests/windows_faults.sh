#!/usr/bin/env bash
# kestrel.exe under Wine where its files matter most, checked from the Linux
# side: directories whose names or lengths narrow text cannot always carry,
# first runs at the same moment, first runs killed part-way, runs killed
# during their trial, and engine files that are bad.
# Usage: windows_faults.sh KESTREL_EXE ENGINE_IMAGE VERSION FIXTURES
# (FIXTURES: the directory of the small libraries that misbehave as they
# load or work, tests/fixture_engine.c)
set -euo pipefail
export LC_ALL=C.UTF-8 # ${#name} counts characters, as Windows does
exe=$1 image=$2 version=$3 fixtures=$4
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# `wine` is Wine's loader of the build's own width (scripts/wine-env puts
# it first on PATH): then a run's process is kestrel.exe's own, which a
# kill ends, and a path past 260 characters starts.
wine=wine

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
# leaves the output in $work/out and $work/err. A crash starts Wine's
# debugger, which waits for ever: the timeout ends it.
run() {
  set +e
  timeout 120 "$wine" "$1/${2:-kestrel.exe}" </dev/null 2>"$work/err" | cat >"$work/out"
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
# executable named NAME: the six meta rows in order, nothing else, and
# the executable's version.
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
  [[ $(query "$db" "SELECT value FROM meta WHERE rowid='version'") == "$version" ]] ||
    fail "$db: meta version is not $version"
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

# DIR extended with directories whose names repeat CHAR, so that its
# Windows form has LENGTH characters.
long_dir() {
  local dir=$1 char=$2 length=$3
  while ((${#dir} + 2 < length)); do
    local room=$((length - ${#dir} - 2 - 1))
    ((room > 80)) && room=80
    local name
    name=$(printf "$char%.0s" $(seq "$room"))
    dir+="/$name"
  done
  echo "$dir"
}

# ---- Directory names: characters outside every ANSI code page,
# apostrophes and spaces, and paths past 260 characters.
cases=(
  "installé-日本語-😀|kestrel.exe"
  "it's here with  spaces|kestrel.exe"
  "'quoted'-😀|l'été-日本-😀.exe"
  "$(long_dir "$work/long" x 300)|kestrel.exe"
  "$(long_dir "$work/longer" 語 300)|kestrel-語.exe"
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

# ---- An engine other than the carried one is tried in a child run of the
# executable, which starts there too, past 260 characters: a db.dll that
# differs from the carried one in a byte of its padding alone loads after
# its trial, and keeps its UID.
for entry in "${cases[@]:3}"; do
  dir=${entry%|*} name=${entry##*|}
  uid=$(stamp_uid "$dir/db.dll")
  size=$(stat -c %s "$dir/db.dll")
  printf '\1' | dd of="$dir/db.dll" bs=1 seek=$((size - 1)) conv=notrunc status=none
  rm "$dir/kestrel.db"
  [[ $(run_ok "$dir" "$name") == "$uid" ]] || fail "$dir: another engine lost its UID"
  check_database "$dir/kestrel.db" "$uid" "$name"
  # The trial's own database, made beside the engine, is gone.
  entries=$(cd "$dir" && ls -A | LC_ALL=C sort | tr '\n' '|')
  [[ $entries == "$(printf '%s\n' db.dll kestrel.db "$name" | LC_ALL=C sort | tr '\n' '|')" ]] ||
    fail "$dir: a trial left $entries"
  path=$(windows_path "$dir")
  echo "another engine, tried: ${path:0:40}... (${#path} characters): a database"
done

# ---- First runs at the same moment in one directory agree on one
# installation.
dir=$work/together
install "$dir"
pids=()
for i in $(seq 8); do
  timeout 120 "$wine" "$dir/kestrel.exe" </dev/null >"$work/together-$i" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || fail "a first run at the same moment exited $?"
done
uids=$(for i in $(seq 8); do sed -n 2p "$work/together-$i" | tr -d '\r' | sed 's/^  uuid=//'; done | sort -u)
for i in $(seq 8); do
  printf '%s\r\n  uuid=%s\r\n%s\r\n' "$rule" "$uids" "$rule" | cmp -s - "$work/together-$i" ||
    fail "8 first runs at once printed: $(cat -v "$work"/together-*)"
done
check_installation "$dir" "$uids"
echo "8 first runs at once: one installation, UID $uids"

# ---- First runs killed (kill -9 of the Wine process) at moments spread
# over the part of a run that writes files: db.dll is whole or absent,
# kestrel.db complete or absent, and the runs after agree on the UID that
# db.dll holds.
exec {never}<> <(:)
nap() { read -r -t "$1" -u "$never" || true; }  # sleeps without a process

# Starts a first run in DIR in the background ($pid) and returns once it
# has made its first file, at $first; or once it has ended without one.
start_and_watch() {
  local dir=$1
  first=""
  "$wine" "$dir/kestrel.exe" </dev/null >"$work/killed" 2>/dev/null &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    local entries=("$dir"/*)
    if ((${#entries[@]} > 1)); then
      first=$EPOCHREALTIME
      return
    fi
    nap 0.001
  done
}
micros() { echo $((${1/./} - ${2/./})); }

# How long a first run writes: from its first file to its end.
dir=$work/timed
install "$dir"
start_and_watch "$dir"
[[ -n $first ]] || fail "a first run made no file"
wait "$pid" || fail "the timed first run exited $?"
writing=$(micros "$EPOCHREALTIME" "$first")

kills=16
declare -A left=()
for k in $(seq 0 $((kills - 1))); do
  dir=$work/killed-$k
  install "$dir"
  : >"$work/killed" # a run killed before its redirection writes nothing
  # The first dies as it starts; the rest at even steps from the first
  # file on to a little past the end of the timed run.
  if ((k == 0)); then
    "$wine" "$dir/kestrel.exe" </dev/null >"$work/killed" 2>/dev/null &
    pid=$!
  else
    start_and_watch "$dir"
    delay=$((writing * 12 / 10 * (k - 1) / (kills - 2)))
    nap "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
  fi
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true

  held=""
  if [[ -e $dir/db.dll ]]; then
    is_stamped_image "$dir/db.dll" || fail "killed run $k left a db.dll that is not whole"
    held=$(stamp_uid "$dir/db.dll")
  fi
  if [[ -e $dir/kestrel.db ]]; then
    [[ -n $held ]] || fail "killed run $k left kestrel.db without db.dll"
    check_database "$dir/kestrel.db" "$held" kestrel.exe
  fi
  printed=$(sed -n 2p "$work/killed" | tr -d '\r' | sed -n 's/^  uuid=\([0-9]\{40\}\)$/\1/p')
  [[ -z $printed || $printed == "$held" ]] ||
    fail "killed run $k printed $printed but db.dll holds ${held:-nothing}"
  state=nothing
  [[ -e $dir/db.dll ]] && state=db.dll
  [[ -e $dir/kestrel.db ]] && state+=" and kestrel.db"
  left[$state]=$((${left[$state]:-0} + 1))

  uid=$(run_ok "$dir")
  [[ -z $held || $uid == "$held" ]] || fail "after killed run $k the UID became $uid, not $held"
  [[ $(run_ok "$dir") == "$uid" ]] || fail "after killed run $k two runs disagree"
  check_installation "$dir" "$uid"
done
summary=""
for state in "${!left[@]}"; do summary+=" ${left[$state]} left $state;"; done
echo "$kills killed first runs (file writing took $((writing / 1000)) ms):$summary all mended by the next run"

# ---- Runs killed (kill -9) at moments spread over their trial, from the
# moment its database is made to a little past the end of a whole run: no
# process of the trial outlives its run. Each run tries, as the db.dll
# differs from the carried engine in a byte of its padding.
# KESTREL_TRIAL_KILLS sets how many runs are killed.
trial_kills=${KESTREL_TRIAL_KILLS:-50}
dir=$work/trial-kills
install "$dir"
run_ok "$dir" >/dev/null
size=$(stat -c %s "$dir/db.dll")
printf '\1' | dd of="$dir/db.dll" bs=1 seek=$((size - 1)) conv=notrunc status=none
child_command="$(windows_path "$dir")\\kestrel.exe"

# The process ids of this installation's trial children, known by their
# command lines: the executable's Windows path, then the child's mark. With
# "starting", those that Wine has not yet set up: their command line is
# still Wine's loader's, then the executable and the mark.
trial_children() {
  local p args
  for p in /proc/[1-9]*; do
    mapfile -d '' args 2>/dev/null <"$p/cmdline" || continue
    if [[ ${1:-} == starting ]]; then
      [[ ${args[0]:-} == */wine* && ${args[1]:-} == "$child_command" &&
        ${args[2]:-} == kestrel-trial:* ]] && echo "${p#/proc/}"
    else
      [[ ${args[0]:-} == "$child_command" && ${args[1]:-} == kestrel-trial:* ]] &&
        echo "${p#/proc/}"
    fi
  done
  return 0
}

# Starts a run in $dir in the background ($pid) and returns once its trial
# has made its database, at $first; or once it has ended without one.
start_and_watch_trial() {
  first=""
  "$wine" "$dir/kestrel.exe" </dev/null >/dev/null 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    local made=("$dir"/.k*)
    if [[ -e ${made[0]} ]]; then
      first=$EPOCHREALTIME
      return
    fi
    nap 0.001
  done
}

start_and_watch_trial
[[ -n $first ]] || fail "a run with another engine made no trial database"
wait "$pid" || fail "the timed run with a trial exited $?"
trying=$(micros "$EPOCHREALTIME" "$first")
[[ -z $(trial_children) ]] || fail "a whole run left a trial child"

declare -A trial_left=()
survivors=0 longest=0 stuck_in_wine=0
for k in $(seq 0 $((trial_kills - 1))); do
  start_and_watch_trial
  # In the k-th of even steps, at a random moment of it.
  delay=$((trying * 12 * (k * 1000 + RANDOM % 1000) / (10 * trial_kills * 1000)))
  nap "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # Wine ends what the run held once it has seen the run die. Two seconds
  # for that are less than a child would live by itself (its lifetime of
  # three seconds counts from its start, which may come after the kill).
  killed=$EPOCHREALTIME
  # A child that Wine was still starting when its run died may yet run and
  # end itself, or never run a line of the program: Wine leaves such a
  # child waiting for ever. Both kinds get the same two seconds.
  mapfile -t lingering < <(trial_children)
  mapfile -t starting < <(trial_children starting)
  for _ in $(seq 200); do
    ((${#lingering[@]} + ${#starting[@]} > 0)) || break
    nap 0.01
    mapfile -t lingering < <(trial_children)
    mapfile -t starting < <(trial_children starting)
  done
  waited=$(micros "$EPOCHREALTIME" "$killed")
  ((waited <= longest)) || longest=$waited
  if ((${#lingering[@]} > 0)); then
    survivors=$((survivors + 1))
    echo "killed run $k (${delay} us into its trial) left trial children: ${lingering[*]}" >&2
    kill -9 "${lingering[@]}" 2>/dev/null || true
  fi
  if ((${#starting[@]} > 0)); then
    stuck_in_wine=$((stuck_in_wine + 1))
    kill -9 "${starting[@]}" 2>/dev/null || true
  fi
  # What the killed run left in the directory is a later run's to remove;
  # taken away here, so that the next kill sees its own trial's database.
  state=$( (cd "$dir" && find . -maxdepth 1 -name '.k*' -printf '%y\n') | sort | tr '\n' ' ')
  trial_left[${state:-nothing}]=$((${trial_left[${state:-nothing}]:-0} + 1))
  rm -rf "$dir"/.k*
done
summary=""
for state in "${!trial_left[@]}"; do summary+=" ${trial_left[$state]} left ${state% };"; done
((survivors == 0)) ||
  fail "$survivors of $trial_kills runs killed during their trial left a trial child"
echo "$trial_kills runs killed during their trial (trial $((trying / 1000)) ms; entries left: f a file, d a directory):$summary no trial child outlived its run (the last gone $((longest / 1000)) ms after a kill); $stuck_in_wine left a child that Wine was still starting, which never ran"

# ---- Engine files other than the carried one: each run ends with status
# 0 and the report of the UID the file holds (40 zeros when it holds none),
# leaves the file as it was, and makes a database only from an engine that
# loads; a file that damages the process it is loaded into is never loaded.
dir=$work/installed
install "$dir"
run_ok "$dir" >/dev/null
engine=$dir/db.dll
size=$(stat -c %s "$engine")
u32() { od -An -tu4 -j "$1" -N4 "$engine" | tr -d ' '; }
u16() { od -An -tu2 -j "$1" -N2 "$engine" | tr -d ' '; }
pe=$(u32 60)
sections_at=$((pe + 24 + $(u16 $((pe + 20)))))
section_bytes=$((40 * $(u16 $((pe + 6)))))
# The data directories follow the optional header's fields: 112 bytes of
# them in a 64-bit file (PE32+), 96 in a 32-bit one (PE32).
magic=$(u16 $((pe + 24)))
directories=$((pe + 24 + (magic == 0x20b ? 112 : 96)))
# bytes AT: writes the bytes of printf's format BYTES into db.dll at AT.
overwrite() { printf "$2" | dd of="$bad/db.dll" bs=1 seek="$1" conv=notrunc status=none; }
bad_cases=(
  "empty|none" "383 bytes|none" "100000 bytes|none" "half|none"
  "without its padding|made" "one byte short|made"
  "no PE signature|none" "no section table|none" "a directory|none"
  "cut after its headers|none" "cut inside its last section|none"
  "export table outside the image|none" "import table outside the image|none"
  "an import renamed|none" "a byte of its padding changed|made"
  "crash_on_load|none" "hang_on_load|none" "print_on_load|none"
  "exit_on_load|none" "crash_in_open|none"
)
# The address of data directory N: 0x7fff0000, far outside the image.
move_directory() { overwrite $((directories + 8 * $1)) '\0\0\377\177'; }
for entry in "${bad_cases[@]}"; do
  what=${entry%|*} database=${entry#*|}
  bad=$work/bad/${what// /-}
  install "$bad"
  case $what in
    empty) : >"$bad/db.dll" ;;
    "383 bytes") head -c 383 "$engine" >"$bad/db.dll" ;;
    "100000 bytes") head -c 100000 "$engine" >"$bad/db.dll" ;;
    half) head -c $((size / 2)) "$engine" >"$bad/db.dll" ;;
    "without its padding") head -c $((size - 4096)) "$engine" >"$bad/db.dll" ;;
    "one byte short") head -c $((size - 1)) "$engine" >"$bad/db.dll" ;;
    "no PE signature") cp "$engine" "$bad/db.dll" && overwrite "$pe" '\0\0\0\0' ;;
    "no section table")
      cp "$engine" "$bad/db.dll"
      head -c "$section_bytes" /dev/zero | dd of="$bad/db.dll" bs=1 seek="$sections_at" conv=notrunc status=none
      ;;
    "a directory") mkdir "$bad/db.dll" ;;
    "cut after its headers") head -c 1024 "$engine" >"$bad/db.dll" ;;
    "cut inside its last section") head -c $((size - 4096 - 512)) "$engine" >"$bad/db.dll" ;;
    "export table outside the image") cp "$engine" "$bad/db.dll" && move_directory 0 ;;
    "import table outside the image") cp "$engine" "$bad/db.dll" && move_directory 1 ;;
    "an import renamed")
      # A function that only writing a file calls: Wine loads the library
      # with a stub in its place, which ends the process once called.
      cp "$engine" "$bad/db.dll"
      at=$(grep -obUa FlushFileBuffers "$engine" | tail -1 | cut -d: -f1)
      overwrite $((at + 2)) X
      ;;
    "a byte of its padding changed") cp "$engine" "$bad/db.dll" && overwrite $((size - 1)) '\1' ;;
    *_load | *_open) cp "$fixtures/$what.dll" "$bad/db.dll" ;;
  esac
  expected=$zeros
  [[ -f $bad/db.dll ]] && expected=$(stamp_uid "$bad/db.dll")
  # Whatever the file, no database is made while the UID is forty zeros
  # (the engine's own last bytes may well be zeros).
  [[ $expected == "$zeros" ]] && database=none
  sum=$(cd "$bad" && { sha256sum db.dll 2>/dev/null || echo directory; })
  for attempt in first second; do
    uid=$(run_ok "$bad") || fail "db.dll $what: $attempt run"
    [[ $uid == "$expected" ]] || fail "db.dll $what: $attempt run printed $uid, not $expected"
  done
  [[ $(cd "$bad" && { sha256sum db.dll 2>/dev/null || echo directory; }) == "$sum" ]] ||
    fail "db.dll $what: changed by a run"
  [[ ! -d $bad/db.dll || -z $(ls -A "$bad/db.dll") ]] || fail "db.dll $what: filled"
  if [[ $database == made ]]; then
    check_database "$bad/kestrel.db" "$uid" kestrel.exe
    expected_entries="db.dll|kestrel.db|kestrel.exe|"
  else
    expected_entries="db.dll|kestrel.exe|"
  fi
  [[ $(cd "$bad" && ls -A | LC_ALL=C sort | tr '\n' '|') == "$expected_entries" ]] ||
    fail "db.dll $what: the directory holds $(ls -A "$bad")"
  echo "db.dll $what: UID $uid, $([[ $database == made ]] && echo "a database" || echo "no database")"
done

# ---- Wine's own report of a crash, which it writes to standard output when
# nothing tells it to keep quiet, never reaches kestrel's.
bad=$work/bad/crash_in_open
set +e
env -u WINEDEBUG timeout 120 "$wine" "$bad/kestrel.exe" </dev/null 2>/dev/null | cat >"$work/out"
status=${PIPESTATUS[0]}
set -e
[[ $status -eq 0 ]] || fail "an engine that crashes, with Wine's messages on: exit status $status"
printf '%s\r\n  uuid=%s\r\n%s\r\n' "$rule" "$(stamp_uid "$bad/db.dll")" "$rule" | cmp -s - "$work/out" ||
  fail "an engine that crashes, with Wine's messages on: $(cat -v "$work/out")"
echo "an engine that crashes, with Wine's messages on: only the report"

echo "windows faults: all checks passed"
