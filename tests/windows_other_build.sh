#!/usr/bin/env bash
# kestrel.exe under Wine in an installation that the other Windows build
# made (the x86 build's db.dll met by the x86-64 build, or the other way
# round), checked from the Linux side. A library of the other width cannot
# be loaded into this build's process: the run prints the UID that the
# file's stamp holds and ends quietly with status 0, with no database, and
# the file and everything beside it stay as they were. Moving back to the
# build that wrote the file gives the same UID and the database again.
# Usage: windows_other_build.sh --cases
#        windows_other_build.sh CASE KESTREL_EXE ENGINE_IMAGE OTHER_ENGINE_IMAGE
# (the images are the padded engines of this build and of the other one:
# what each writes as db.dll, but for its stamp). A case skips, saying why,
# with status 77 when there is no engine of the other build.
# shellcheck source-path=SCRIPTDIR source=windows_support.sh
source "$(dirname "$0")/windows_support.sh"

cases=(first_runs moved_between_builds)

# A first run beside the other build's db.dll: the stamp's UID, no
# database, nothing left by the trial; and the same on the run after.
first_runs() {
  local dir=$work/first expected sum attempt uid
  install "$dir"
  head -c 16 /dev/urandom >"$work/stamp"
  stamped "$other" "$dir/db.dll" "$work/stamp"
  expected=$(stamp_uid "$dir/db.dll")
  sum=$(sha256sum <"$dir/db.dll")
  for attempt in first second; do
    uid=$(run_ok "$dir")
    [[ $uid == "$expected" ]] || fail "the $attempt run printed $uid, not the stamp's $expected"
    [[ $(entries "$dir") == "db.dll|kestrel.exe|" ]] ||
      fail "the $attempt run left $(entries "$dir")"
    [[ $(sha256sum <"$dir/db.dll") == "$sum" ]] || fail "the $attempt run changed db.dll"
  done
}

# An installation of this build whose db.dll the other build's takes the
# place of, with the same UID, as a user who moves between the builds has
# it (a database is the same file whichever build made it): the same UID,
# the database left as it is; moving back, the same UID again.
moved_between_builds() {
  local dir=$work/moved uid size sums
  install "$dir"
  uid=$(run_ok "$dir")
  [[ $(entries "$dir") == "db.dll|kestrel.db|kestrel.exe|" ]] ||
    fail "a first run of this build left $(entries "$dir")"
  mv "$dir/db.dll" "$work/own.dll"
  size=$(stat -c %s "$work/own.dll")
  dd if="$work/own.dll" of="$work/stamp" bs=1 skip=$((size - 384)) count=16 status=none
  stamped "$other" "$dir/db.dll" "$work/stamp"
  [[ $(stamp_uid "$dir/db.dll") == "$uid" ]] || fail "the other build's db.dll holds another UID"
  sums=$(cd "$dir" && sha256sum db.dll kestrel.db)
  [[ $(run_ok "$dir") == "$uid" ]] || fail "beside the other build's db.dll the UID changed"
  [[ $(cd "$dir" && sha256sum db.dll kestrel.db) == "$sums" ]] ||
    fail "a run beside the other build's db.dll changed a file"
  [[ $(entries "$dir") == "db.dll|kestrel.db|kestrel.exe|" ]] ||
    fail "a run beside the other build's db.dll left $(entries "$dir")"
  mv "$work/own.dll" "$dir/db.dll"
  rm "$dir/kestrel.db"
  [[ $(run_ok "$dir") == "$uid" ]] || fail "back beside this build's db.dll the UID changed"
  [[ $(entries "$dir") == "db.dll|kestrel.db|kestrel.exe|" ]] ||
    fail "back beside this build's db.dll no database was made: $(entries "$dir")"
  [[ $(query "$dir/kestrel.db" "SELECT value FROM meta WHERE rowid='uuid'") == "$uid" ]] ||
    fail "the database made back beside this build's db.dll holds another UID"
}

list_or_start "$@"
exe=$2 image=$3 other=${4:-}
if [[ -z $other || ! -f $other ]]; then
  echo "SKIP: no engine of the other Windows build; its MinGW-w64 compiler was" \
    "missing when this build was configured (scripts/install-deps windows)"
  exit 77
fi
machine() { od -An -tx2 -j $(($(od -An -tu4 -j 60 -N4 "$1") + 4)) -N2 "$1" | tr -d ' '; }
[[ $(machine "$other") != "$(machine "$image")" ]] ||
  fail "the other build's engine is of this build's width (machine $(machine "$image"))"
run_case "$1"
