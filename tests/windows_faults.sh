#!/usr/bin/env bash
# kestrel.exe under Wine where its files matter most, checked from the Linux
# side: directories whose names or lengths narrow text cannot always carry,
# first runs at the same moment, first runs killed part-way, runs killed
# during their trial, and engine files that are bad.
# Usage: windows_faults.sh --cases
#        windows_faults.sh CASE KESTREL_EXE ENGINE_IMAGE VERSION FIXTURES
# (FIXTURES: the directory of the small libraries that misbehave as they
# load or work, tests/fixture_engine.c)
# shellcheck source-path=SCRIPTDIR source=windows_support.sh
source "$(dirname "$0")/windows_support.sh"

# Directory names: characters outside every ANSI code page, apostrophes and
# spaces, and paths past 260 characters ("long:CHAR": directories whose
# names repeat CHAR, to a Windows path of 300 characters). Each row: the
# case, the directory, the executable's name.
names=(
  "non_ansi|installé-日本語-😀|kestrel.exe"
  "spaces|it's here with  spaces|kestrel.exe"
  "quoted|'quoted'-😀|l'été-日本-😀.exe"
  "long|long:x|kestrel.exe"
  "long_wide|long:語|kestrel-語.exe"
)
# Engine files other than the carried one, and whether a run makes a
# database beside each ("made" only where the file loads).
bad_engines=(
  empty:none 383_bytes:none 100000_bytes:none half:none
  without_its_padding:made one_byte_short:made
  no_pe_signature:none no_section_table:none a_directory:none
  cut_after_its_headers:none cut_inside_its_last_section:none
  export_table_outside_the_image:none import_table_outside_the_image:none
  an_import_renamed:none a_byte_of_its_padding_changed:made
  crash_on_load:none hang_on_load:none print_on_load:none
  exit_on_load:none crash_in_open:none
)
cases=()
for row in "${names[@]}"; do cases+=("names.${row%%|*}"); done
cases+=(tried.long tried.long_wide first_runs_at_once killed_first_runs killed_during_trial)
for row in "${bad_engines[@]}"; do cases+=("bad_engine.${row%:*}"); done
cases+=(wine_crash_report)

# DIR extended with directories whose names repeat CHAR, so that its
# Windows form has LENGTH characters.
long_dir() {
  local dir=$1 char=$2 length=$3 room name
  while ((${#dir} + 2 < length)); do
    room=$((length - ${#dir} - 2 - 1))
    ((room > 80)) && room=80
    name=$(printf "%${room}s" '')
    dir+="/${name// /$char}"
  done
  echo "$dir"
}

# name_row KEY: sets $dir and $name from the row KEY of `names`.
name_row() {
  local row
  for row in "${names[@]}"; do
    [[ ${row%%|*} == "$1" ]] || continue
    dir=${row#*|} name=${row##*|}
    dir=${dir%|*}
    if [[ $dir == long:* ]]; then
      dir=$(long_dir "$work/$1" "${dir#long:}" 300)
      name=$(windows_path "$dir")
      ((${#name} == 300)) || fail "the long directory's Windows form has ${#name} characters"
      name=${row##*|}
    else
      dir=$work/names/$dir
    fi
    return
  done
  fail "no row $1"
}

# An installation in a directory of that name: the report, the files, and a
# second run that agrees and rewrites nothing.
names() {
  local dir name uid sums
  name_row "$1"
  install "$dir" "$name"
  uid=$(run_ok "$dir" "$name")
  check_installation "$dir" "$uid" "$name"
  sums=$(cd "$dir" && sha256sum db.dll kestrel.db)
  [[ $(run_ok "$dir" "$name") == "$uid" ]] || fail "$dir: a second run printed another UID"
  [[ $(cd "$dir" && sha256sum db.dll kestrel.db) == "$sums" ]] || fail "$dir: a second run changed files"
}

# An engine other than the carried one is tried in a child run of the
# executable, which starts there too, past 260 characters: a db.dll that
# differs from the carried one in a byte of its padding alone loads after
# its trial, and keeps its UID; the trial's own database, made beside the
# engine, is gone.
tried() {
  local dir name uid size
  name_row "$1"
  install "$dir" "$name"
  uid=$(run_ok "$dir" "$name")
  size=$(stat -c %s "$dir/db.dll")
  printf '\1' | dd of="$dir/db.dll" bs=1 seek=$((size - 1)) conv=notrunc status=none
  rm "$dir/kestrel.db"
  [[ $(run_ok "$dir" "$name") == "$uid" ]] || fail "$dir: another engine lost its UID"
  check_database "$dir/kestrel.db" "$uid" "$name"
  [[ $(entries "$dir") == "$(names_of db.dll kestrel.db "$name")" ]] ||
    fail "$dir: a trial left $(entries "$dir")"
}

# First runs at the same moment in one directory agree on one installation.
first_runs_at_once() {
  local dir=$work/together pids=() pid i uids
  install "$dir"
  for i in $(seq 8); do
    timeout 120 wine "$dir/kestrel.exe" </dev/null >"$work/together-$i" 2>&1 &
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
}

# start_and_watch DIR: starts a first run in DIR in the background ($pid)
# and returns once it has made its first file, at $first; or once it has
# ended without one.
start_and_watch() {
  local dir=$1 entries
  first=""
  wine "$dir/kestrel.exe" </dev/null >"$work/killed" 2>/dev/null &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    entries=("$dir"/*)
    if ((${#entries[@]} > 1)); then
      first=$EPOCHREALTIME
      return
    fi
    nap 0.001
  done
}

# First runs killed (kill -9 of the Wine process) at moments spread over
# the part of a run that writes files: db.dll is whole or absent,
# kestrel.db complete or absent, and the runs after agree on the UID that
# db.dll holds.
killed_first_runs() {
  local dir writing kills=16 k held printed state uid summary
  local -A left=()
  # How long a first run writes: from its first file to its end.
  dir=$work/timed
  install "$dir"
  start_and_watch "$dir"
  [[ -n $first ]] || fail "a first run made no file"
  wait "$pid" || fail "the timed first run exited $?"
  writing=$(micros "$EPOCHREALTIME" "$first")

  for k in $(seq 0 $((kills - 1))); do
    dir=$work/killed-$k
    install "$dir"
    : >"$work/killed" # a run killed before its redirection writes nothing
    # The first dies as it starts; the rest at even steps from the first
    # file on to a little past the end of the timed run.
    if ((k == 0)); then
      wine "$dir/kestrel.exe" </dev/null >"$work/killed" 2>/dev/null &
      pid=$!
    else
      start_and_watch "$dir"
      nap_micros $((writing * 12 * (k - 1) / (10 * (kills - 2))))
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
}

# trial_children COMMAND [starting]: the process ids of the trial children
# whose command line starts with COMMAND (the executable's Windows path),
# then the child's mark. With "starting", those that Wine has not yet set
# up: their command line is still Wine's loader's, then the executable and
# the mark.
trial_children() {
  local p args
  for p in /proc/[1-9]*; do
    mapfile -d '' args 2>/dev/null <"$p/cmdline" || continue
    if [[ ${2:-} == starting ]]; then
      [[ ${args[0]:-} == */wine* && ${args[1]:-} == "$1" &&
        ${args[2]:-} == kestrel-trial:* ]] && echo "${p#/proc/}"
    else
      [[ ${args[0]:-} == "$1" && ${args[1]:-} == kestrel-trial:* ]] && echo "${p#/proc/}"
    fi
  done
  return 0
}

# start_and_watch_trial DIR: starts a run in DIR in the background ($pid)
# and returns once its trial has made its database, at $first; or once it
# has ended without one.
start_and_watch_trial() {
  local made
  first=""
  wine "$1/kestrel.exe" </dev/null >/dev/null 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    made=("$1"/.k*)
    if [[ -e ${made[0]} ]]; then
      first=$EPOCHREALTIME
      return
    fi
    nap 0.001
  done
}

# Runs killed (kill -9) at moments spread over their trial, from the moment
# its database is made to a little past the end of a whole run: no process
# of the trial outlives its run. Each run tries, as the db.dll differs from
# the carried engine in a byte of its padding. KESTREL_TRIAL_KILLS sets how
# many runs are killed.
killed_during_trial() {
  local trial_kills=${KESTREL_TRIAL_KILLS:-50} dir=$work/trial-kills size child trying
  local survivors=0 longest=0 stuck_in_wine=0 k delay killed waited state summary
  local lingering starting
  local -A trial_left=()
  install "$dir"
  run_ok "$dir" >/dev/null
  size=$(stat -c %s "$dir/db.dll")
  printf '\1' | dd of="$dir/db.dll" bs=1 seek=$((size - 1)) conv=notrunc status=none
  child="$(windows_path "$dir")\\kestrel.exe"

  start_and_watch_trial "$dir"
  [[ -n $first ]] || fail "a run with another engine made no trial database"
  wait "$pid" || fail "the timed run with a trial exited $?"
  trying=$(micros "$EPOCHREALTIME" "$first")
  [[ -z $(trial_children "$child") ]] || fail "a whole run left a trial child"

  for k in $(seq 0 $((trial_kills - 1))); do
    start_and_watch_trial "$dir"
    # In the k-th of even steps, at a random moment of it.
    delay=$((trying * 12 * (k * 1000 + RANDOM % 1000) / (10 * trial_kills * 1000)))
    nap_micros "$delay"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # Wine ends what the run held once it has seen the run die. Two seconds
    # for that are less than a child would live by itself (its lifetime of
    # three seconds counts from its start, which may come after the kill).
    killed=$EPOCHREALTIME
    # A child that Wine was still starting when its run died may yet run and
    # end itself, or never run a line of the program: Wine leaves such a
    # child waiting for ever. Both kinds get the same two seconds.
    mapfile -t lingering < <(trial_children "$child")
    mapfile -t starting < <(trial_children "$child" starting)
    for _ in $(seq 200); do
      ((${#lingering[@]} + ${#starting[@]} > 0)) || break
      nap 0.01
      mapfile -t lingering < <(trial_children "$child")
      mapfile -t starting < <(trial_children "$child" starting)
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
}

# bad_engine KEY: db.dll made as the row KEY of `bad_engines` says, beside
# kestrel.exe: each run ends with status 0 and the report of the UID the
# file holds (40 zeros when it holds none), leaves the file as it was, and
# makes a database only from an engine that loads; a file that damages the
# process it is loaded into is never loaded.
bad_engine() {
  local what=$1 database row engine size pe sections_at section_bytes magic directories
  local bad=$work/bad expected sum attempt uid expected_entries
  for row in "${bad_engines[@]}"; do
    [[ ${row%:*} == "$what" ]] && database=${row#*:}
  done
  # The engine as a first run writes it, and where its PE headers put the
  # section table and the data directories.
  engine=$work/engine.dll
  head -c 16 /dev/urandom >"$work/stamp"
  stamped "$image" "$engine" "$work/stamp"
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
  # overwrite AT BYTES: writes the bytes of printf's format BYTES into
  # db.dll at AT.
  # shellcheck disable=SC2059 # the escapes are the bytes
  overwrite() { printf "$2" | dd of="$bad/db.dll" bs=1 seek="$1" conv=notrunc status=none; }
  # move_directory N: the address of data directory N becomes 0x7fff0000,
  # far outside the image.
  move_directory() { overwrite $((directories + 8 * $1)) '\0\0\377\177'; }

  install "$bad"
  case $what in
    empty) : >"$bad/db.dll" ;;
    383_bytes) head -c 383 "$engine" >"$bad/db.dll" ;;
    100000_bytes) head -c 100000 "$engine" >"$bad/db.dll" ;;
    half) head -c $((size / 2)) "$engine" >"$bad/db.dll" ;;
    without_its_padding) head -c $((size - 4096)) "$engine" >"$bad/db.dll" ;;
    one_byte_short) head -c $((size - 1)) "$engine" >"$bad/db.dll" ;;
    no_pe_signature) cp "$engine" "$bad/db.dll" && overwrite "$pe" '\0\0\0\0' ;;
    no_section_table)
      cp "$engine" "$bad/db.dll"
      head -c "$section_bytes" /dev/zero | dd of="$bad/db.dll" bs=1 seek="$sections_at" conv=notrunc status=none
      ;;
    a_directory) mkdir "$bad/db.dll" ;;
    cut_after_its_headers) head -c 1024 "$engine" >"$bad/db.dll" ;;
    cut_inside_its_last_section) head -c $((size - 4096 - 512)) "$engine" >"$bad/db.dll" ;;
    export_table_outside_the_image) cp "$engine" "$bad/db.dll" && move_directory 0 ;;
    import_table_outside_the_image) cp "$engine" "$bad/db.dll" && move_directory 1 ;;
    an_import_renamed)
      # A function that only writing a file calls: Wine loads the library
      # with a stub in its place, which ends the process once called.
      cp "$engine" "$bad/db.dll"
      overwrite $(($(grep -obUa FlushFileBuffers "$engine" | tail -1 | cut -d: -f1) + 2)) X
      ;;
    a_byte_of_its_padding_changed) cp "$engine" "$bad/db.dll" && overwrite $((size - 1)) '\1' ;;
    *_load | *_open) cp "$fixtures/$what.dll" "$bad/db.dll" ;;
  esac
  what=${what//_/ }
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
  [[ $(entries "$bad") == "$expected_entries" ]] || fail "db.dll $what: the directory holds $(entries "$bad")"
}

# Wine's own report of a crash, which it writes to standard output when
# nothing tells it to keep quiet, never reaches kestrel's.
wine_crash_report() {
  local bad=$work/crash_in_open
  install "$bad"
  cp "$fixtures/crash_in_open.dll" "$bad/db.dll"
  set +e
  env -u WINEDEBUG timeout 120 wine "$bad/kestrel.exe" </dev/null 2>/dev/null | cat >"$work/out"
  status=${PIPESTATUS[0]}
  set -e
  [[ $status -eq 0 ]] || fail "an engine that crashes, with Wine's messages on: exit status $status"
  printf '%s\r\n  uuid=%s\r\n%s\r\n' "$rule" "$(stamp_uid "$bad/db.dll")" "$rule" | cmp -s - "$work/out" ||
    fail "an engine that crashes, with Wine's messages on: $(cat -v "$work/out")"
}

list_or_start "$@"
exe=$2 image=$3 version=$4 fixtures=$5
run_case "$1"
