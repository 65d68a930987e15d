#!/usr/bin/env bash
# kestrel.exe under Wine in an installation that the other Windows build
# made (the x86 build's db.dll met by the x86-64 build, or the other way
# round), checked from the Linux side. A library of the other width cannot
# be loaded into this build's process: the run prints the UID that the
# file's stamp holds and ends quietly with status 0, with no database, and
# the file and everything beside it stay as they were. Moving back to the
# build that wrote the file gives the same UID and the database again.
# Usage: windows_other_build.sh KESTREL_EXE ENGINE_IMAGE OTHER_ENGINE_IMAGE
# (the images are the padded engines of this build and of the other one:
# what each writes as db.dll, but for its stamp)
set -euo pipefail
exe=$1 image=$2 other=${3:-}
if [[ -z $other || ! -f $other ]]; then
  echo "SKIP: no engine of the other Windows build; its MinGW-w64 compiler was" \
    "missing when this build was configured (scripts/install-deps windows)"
  exit 77
fi
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
machine() { od -An -tx2 -j $(($(od -An -tu4 -j 60 -N4 "$1") + 4)) -N2 "$1" | tr -d ' '; }
[[ $(machine "$other") != "$(machine "$image")" ]] ||
  fail "the other build's engine is of this build's width (machine $(machine "$image"))"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rule=$(printf -- '-%.0s' $(seq 49))

# Runs DIR/kestrel.exe with standard output on a Linux pipe and checks that
# it ended well: status 0, nothing on standard error, the 151-byte report.
# Prints the UID. A hang would start no debugger (the timeout ends it).
run_ok() {
  local status uid
  set +e
  timeout 120 wine "$1/kestrel.exe" </dev/null 2>"$work/err" | cat >"$work/out"
  status=${PIPESTATUS[0]}
  set -e
  [[ $status -eq 0 ]] || fail "$1: exit status $status: $(cat "$work/err")"
  [[ ! -s $work/err ]] || fail "$1: standard error: $(cat "$work/err")"
  uid=$(sed -n 2p "$work/out" | tr -d '\r' | sed 's/^  uuid=//')
  printf '%s\r\n  uuid=%s\r\n%s\r\n' "$rule" "$uid" "$rule" | cmp -s - "$work/out" &&
    [[ $uid =~ ^[0-9]{40}$ ]] || fail "$1: not the report: $(cat -v "$work/out")"
  echo "$uid"
}

# The UID that the engine file FILE holds: its 16 stamp bytes 384 bytes
# before its end, as 40 digits.
stamp_uid() {
  local size b
  size=$(stat -c %s "$1")
  read -ra b < <(od -An -v -tu1 -j $((size - 384)) -N16 "$1")
  printf '%010u%05u%05u%010u%010u\n' \
    $((b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24)) $((b[4] | b[5] << 8)) \
    $((b[6] | b[7] << 8)) $((b[8] << 24 | b[9] << 16 | b[10] << 8 | b[11])) \
    $((b[12] << 24 | b[13] << 16 | b[14] << 8 | b[15]))
}

# Writes IMAGE to FILE with the 16 stamp bytes of STAMP_SOURCE (a file of
# 16 bytes), as a build writes its db.dll.
stamped() {
  local image=$1 file=$2 stamp=$3 size
  size=$(stat -c %s "$image")
  cp "$image" "$file"
  dd if="$stamp" of="$file" bs=1 seek=$((size - 384)) conv=notrunc status=none
}

# The entries of DIR, sorted, separated by "|".
entries() { (cd "$1" && ls -A | LC_ALL=C sort | tr '\n' '|'); }

# ---- A first run beside the other build's db.dll: the stamp's UID, no
# database, nothing left by the trial; and the same on the run after.
dir=$work/first
mkdir "$dir"
cp "$exe" "$dir/kestrel.exe"
head -c 16 /dev/urandom >"$work/stamp"
stamped "$other" "$dir/db.dll" "$work/stamp"
expected=$(stamp_uid "$dir/db.dll")
sum=$(sha256sum <"$dir/db.dll")
for attempt in first second; do
  start=$EPOCHREALTIME
  uid=$(run_ok "$dir")
  took=$(( (${EPOCHREALTIME/./} - ${start/./}) / 1000 ))
  [[ $uid == "$expected" ]] || fail "the $attempt run printed $uid, not the stamp's $expected"
  [[ $(entries "$dir") == "db.dll|kestrel.exe|" ]] ||
    fail "the $attempt run left $(entries "$dir")"
  [[ $(sha256sum <"$dir/db.dll") == "$sum" ]] || fail "the $attempt run changed db.dll"
  echo "the other build's db.dll, $attempt run: UID $uid, no database ($took ms)"
done

# ---- An installation of this build whose db.dll the other build's takes
# the place of, with the same UID, as a user who moves between the builds
# has it (a database is the same file whichever build made it): the same
# UID, the database left as it is; moving back, the same UID again.
dir=$work/moved
mkdir "$dir"
cp "$exe" "$dir/kestrel.exe"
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
echo "an installation moved to the other build's db.dll: UID $uid, kestrel.db as it was"
mv "$work/own.dll" "$dir/db.dll"
rm "$dir/kestrel.db"
[[ $(run_ok "$dir") == "$uid" ]] || fail "back beside this build's db.dll the UID changed"
[[ $(entries "$dir") == "db.dll|kestrel.db|kestrel.exe|" ]] ||
  fail "back beside this build's db.dll no database was made: $(entries "$dir")"
[[ $(sqlite3 "$dir/kestrel.db" "SELECT value FROM meta WHERE rowid='uuid'") == "$uid" ]] ||
  fail "the database made back beside this build's db.dll holds another UID"
echo "moved back to this build's db.dll: UID $uid, a database"

echo "windows other build: all checks passed"
