#!/bin/bash
# Whole surveys as a person runs them, one scenario per call:
#   survey_e2e.sh SCENARIO VANTRO_SIM FAKE_CHILD SOURCE_DIR WORK_DIR FILE...
# FILE... are the small images the corpus is made of. Exit 77: skipped.
# SURVEY_NO_MEMORY_LIMIT=1 (a sanitizer's build, whose shadow memory no address-
# space limit admits) leaves out every --max-memory and the file that eats memory.
set -euo pipefail

scenario=$1 sim=$2 fake=$3 source_dir=$4 work=$5
shift 5
here=$source_dir/tests/survey
rm -rf "$work"
mkdir -p "$work"
corpus=$work/corpus

die() {
  echo "FAIL: $*" >&2
  exit 1
}

# A tree of the images given, a copy of one, a link to one inside the tree and
# one outside it, a text file; extra NAMEs are copies of the first image with
# a byte appended (a content of their own) under those names.
make_corpus() {
  mkdir -p "$corpus/sub" "$work/outside"
  local i=0
  for f in "$@"; do
    [ -f "$f" ] || continue
    i=$((i + 1))
    cp "$f" "$corpus/sub/$i-$(basename "$f")"
  done
  first=$(ls "$corpus/sub" | head -1)
  cp "$corpus/sub/$first" "$corpus/copy-of-first"
  ln -s "sub/$first" "$corpus/link-to-first"
  cp "$corpus/sub/$first" "$work/outside/elsewhere"
  ln -s "$work/outside/elsewhere" "$corpus/link-out"
  echo "notes on the corpus" > "$corpus/notes.txt"
}

add_variant() { # NAME: a copy of the first image with a content of its own
  { cat "$corpus/sub/$first"; printf '%s' "$1"; } > "$corpus/$1"
}

dump() { sqlite3 "$1" < "$here/survey_dump.sql"; }

count() { sqlite3 "$1" "$2"; }

survey() { "$sim" survey "$corpus" "$@"; }

expect_in() { # TEXT PATTERN
  grep -Eq -- "$2" <<< "$1" || die "expected /$2/ in:
$1"
}

same_dump() { # A.db B.db
  if ! diff <(dump "$1") <(dump "$2") > "$work/dump.diff"; then
    head -40 "$work/dump.diff" >&2
    die "$1 and $2 differ"
  fi
}

holds_binaries() { # DB N: at least N binaries (a database not made yet holds none)
  [ "$(count "$1" 'SELECT count(*) FROM binaries' 2> /dev/null || echo 0)" -ge "$2" ]
}

gone() { ! kill -0 "$1" 2> /dev/null; }

wait_for() { # COMMAND...: up to 60 s
  for _ in $(seq 600); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  die "waited a minute for: $*"
}

no_memory_limit=${SURVEY_NO_MEMORY_LIMIT:-0}
memory_1g="--max-memory 1G"
[ "$no_memory_limit" = 0 ] || memory_1g=""

make_corpus "$@"
contents=$(ls "$corpus/sub" | wc -l)  # the copy and the link add files, not contents

case $scenario in
whole)
  out=$(survey --db "$work/a.db" --jobs 3)
  expect_in "$out" "skipped 1 that are not ELF or PE images and 1 links out of the tree"
  expect_in "$out" "0 already in .*a.db, $contents to survey \\($contents new, 0 changed\\); 2 files the same as another; 3 jobs"
  expect_in "$out" "$contents surveyed in [0-9]+s: $contents done with [1-9][0-9]* loops, 0 failed"
  [ "$(count "$work/a.db" 'PRAGMA journal_mode')" = wal ] || die "not in WAL mode"
  [ "$(count "$work/a.db" 'SELECT count(*) FROM files')" = $((contents + 2)) ] || die "files"
  # A second run surveys nothing, and says so; the rows stay as they were.
  cp "$work/a.db" "$work/before.db"
  out=$(survey --db "$work/a.db" --jobs 3)
  expect_in "$out" "$contents already in .*a.db, 0 to survey \\(0 new, 0 changed\\)"
  same_dump "$work/a.db" "$work/before.db"
  # A changed file and a new one: those two only; the old content goes.
  printf 'x' >> "$corpus/copy-of-first"
  add_variant new-file
  out=$(survey --db "$work/a.db" --jobs 3)
  expect_in "$out" "$contents already in .*a.db, 2 to survey \\(1 new, 1 changed\\)"
  [ "$(count "$work/a.db" 'SELECT count(*) FROM binaries')" = $((contents + 2)) ] || die "binaries after the change"
  # A fresh survey of the tree as it is now holds the same rows; a memory
  # limit that the small images fit in changes nothing.
  survey --db "$work/b.db" $memory_1g --timeout 60 > /dev/null
  same_dump "$work/a.db" "$work/b.db"
  [ "$(count "$work/b.db" 'SELECT count(*) FROM binaries WHERE failure IS NOT NULL')" = 0 ] || die "failed under 1G"
  ;;
child_killed)
  survey --db "$work/whole.db" --jobs 2 > /dev/null
  add_variant slow-file
  survey --db "$work/whole.db" --jobs 2 > /dev/null  # the real child: slow-file is only a name
  mkdir -p "$work/marks"
  SURVEY_FAKE_MARKS=$work/marks VANTRO_SURVEY_CHILD=$fake "$sim" survey "$corpus" \
    --db "$work/a.db" --jobs 2 > "$work/out" 2>&1 &
  parent=$!
  wait_for test -s "$work/marks/slow-file.pid"
  kill -KILL "$(cat "$work/marks/slow-file.pid")"
  wait "$parent" || die "the survey failed: $(cat "$work/out")"
  expect_in "$(cat "$work/out")" "; 1 killed from outside, not written \\(run again to survey it\\)"
  [ "$(count "$work/a.db" "SELECT count(*) FROM files WHERE path LIKE '%slow-file'")" = 0 ] || die "the killed file was written"
  out=$(survey --db "$work/a.db" --jobs 2)
  expect_in "$out" ", 1 to survey \\(1 new, 0 changed\\)"
  same_dump "$work/a.db" "$work/whole.db"
  ;;
parent_killed)
  for n in 1 2 3 4 5 6; do add_variant "extra-$n"; done
  survey --db "$work/whole.db" --jobs 4 > /dev/null
  total=$(count "$work/whole.db" 'SELECT count(*) FROM binaries')
  # SIGKILL: the parent cannot tidy up. SIGINT (Ctrl-C): it stops its children
  # and says how to go on.
  for signal in KILL INT; do
    db=$work/$signal.db
    rm -rf "$work/marks"
    mkdir -p "$work/marks"
    # vantro-sim itself in the background, not a shell around it: the signal
    # must reach the survey.
    SURVEY_FAKE_MARKS=$work/marks SURVEY_FAKE_DELAY=0.4 VANTRO_SURVEY_CHILD=$fake \
      "$sim" survey "$corpus" --db "$db" --jobs 2 > "$work/out" 2> "$work/err" &
    parent=$!
    wait_for holds_binaries "$db" 2
    kill -"$signal" "$parent"
    status=0
    wait "$parent" 2> /dev/null || status=$?
    [ "$status" != 0 ] || die "SIG$signal: the survey ended well"
    if [ "$signal" = INT ]; then
      [ "$status" = 1 ] || die "SIGINT: exit status $status"
      expect_in "$(cat "$work/err")" "^vantro-sim: survey: interrupted by signal 2 \\(Interrupt\\); .*INT.db holds every file finished, run again to resume$"
    fi
    # Its children die with it.
    for mark in "$work"/marks/*.pid; do
      wait_for gone "$(cat "$mark")"
    done
    [ "$(count "$db" 'PRAGMA integrity_check')" = ok ] || die "SIG$signal: integrity"
    done=$(count "$db" 'SELECT count(*) FROM binaries')
    [ "$done" -lt "$total" ] || die "SIG$signal: the survey ended before the signal; nothing was tested"
    # Every binary written is whole: as many loop rows as it says.
    [ "$(count "$db" 'SELECT count(*) FROM binaries b WHERE loops != (SELECT count(*) FROM loops l WHERE l.binary_id = b.id)')" = 0 ] \
      || die "SIG$signal: a binary without all its loops"
    out=$(survey --db "$db" --jobs 2)
    expect_in "$out" "$done already in .*, $((total - done)) to survey"
    same_dump "$db" "$work/whole.db"
  done
  ;;
hostile)
  add_variant hang-file
  add_variant crash-file
  # The time limit leaves the well-behaved files room on a loaded machine under
  # sanitizers; only the hanging file may reach it.
  hostile=2 limit="" limit_s=6
  if [ "$no_memory_limit" = 0 ]; then
    add_variant hog-file
    hostile=3 limit="--max-memory 256M"
  fi
  # shellcheck disable=SC2086
  out=$(VANTRO_SURVEY_CHILD=$fake survey --db "$work/a.db" --jobs 4 --timeout "$limit_s" $limit)
  rows=$(count "$work/a.db" "SELECT replace(path, '$corpus/', '') || ' ' || failure || ': ' || error FROM binaries WHERE failure IS NOT NULL ORDER BY path")
  expect_in "$rows" "^crash-file crash: killed by signal 11 \\(Segmentation fault\\)$"
  expect_in "$rows" "^hang-file timeout: over the time limit of $limit_s s$"
  if [ "$hostile" = 3 ]; then
    expect_in "$out" "3 failed \\(1 crash, 1 memory, 1 timeout\\)"
    expect_in "$rows" "^hog-file memory: over the memory limit of 256 MiB \\(what\\(\\): +std::bad_alloc\\)$"
  else
    expect_in "$out" "2 failed \\(1 crash, 1 timeout\\)"
  fi
  [ "$(wc -l <<< "$rows")" = "$hostile" ] || die "more failures than the hostile files: $rows"
  [ "$(count "$work/a.db" 'SELECT count(*) FROM binaries WHERE failure IS NULL AND loops > 0')" -ge 1 ] || die "the others"
  # A failure is final: a second run tries none of them again.
  out=$(VANTRO_SURVEY_CHILD=$fake survey --db "$work/a.db" --timeout "$limit_s")
  expect_in "$out" ", 0 to survey"
  ;;
shards)
  command -v parallel > /dev/null || exit 77
  survey --db "$work/whole.db" > /dev/null
  # ':' is GNU parallel's name for this machine: the shards run here, no ssh.
  parallel --will-cite --sshlogin 3/: "$sim" survey "$corpus" --db "$work/shard-{}.db" --shard {}/3 \
    ::: 1 2 3 > "$work/parallel.out"
  "$sim" survey-merge "$work/merged.db" "$work"/shard-{1,2,3}.db > "$work/merge.out"
  expect_in "$(cat "$work/merge.out")" "survey-merge: .*merged.db: [0-9]+ binaries added from 3 databases"
  same_dump "$work/merged.db" "$work/whole.db"
  # Each shard has its own part of the files; together, all of them, once.
  [ "$(cat <(count "$work/shard-1.db" 'SELECT path FROM files') <(count "$work/shard-2.db" 'SELECT path FROM files') \
       <(count "$work/shard-3.db" 'SELECT path FROM files') | sort | uniq -d | wc -l)" = 0 ] || die "a file in two shards"
  ;;
readme_queries)
  survey --db "$work/a.db" > /dev/null
  python3 "$here/survey_check.py" readme "$sim" "$work/a.db" "$source_dir/README.md"
  ;;
matches_loops_json)
  survey --db "$work/a.db" > /dev/null
  python3 "$here/survey_check.py" loops-json "$sim" "$work/a.db"
  ;;
child_threads)
  # The threads shared out over the jobs: each child's loops gets its share
  # (at least 1) as --threads, whatever the survey itself was given.
  for row in "6 3 2" "2 4 1" "7 2 3"; do
    read -r threads jobs share <<< "$row"
    rm -f "$work/args"
    SURVEY_FAKE_ARGS=$work/args VANTRO_SURVEY_CHILD=$fake \
      "$sim" --threads "$threads" survey "$corpus" --db "$work/t$threads.db" --jobs "$jobs" > /dev/null
    [ "$(wc -l < "$work/args")" = "$contents" ] || die "not one child per content: $(cat "$work/args")"
    if grep -Ev -- " --threads $share\$" "$work/args" > /dev/null; then
      die "--threads $threads, --jobs $jobs: a child without --threads $share: $(cat "$work/args")"
    fi
  done
  ;;
*)
  die "no scenario $scenario"
  ;;
esac
echo "ok $scenario"
