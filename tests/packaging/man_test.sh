#!/usr/bin/env bash
# The manual pages: groff renders them without a warning, and they document
# what the programs have: every subcommand and option `tlm --help` lists
# in tlm(1), every key the installed INI file sets in tlmd(8). Skips without
# groff.
#
# usage: man_test.sh SOURCE_DIR TLM
source "$(dirname "$0")/lib.sh"
source_dir="$1" tlm="$2"
command -v groff >/dev/null || { echo "groff is not installed: skipped"; exit "$SKIP"; }

# Plain text as man shows it, and every warning groff has (-ww) on stderr.
render() {
  groff -man -ww -Tascii -P-cbou "$1" 2>"$scratch/warnings" >"$scratch/$(basename "$1").txt"
  if [ -s "$scratch/warnings" ]; then
    cat "$scratch/warnings" >&2
    fail "groff warns of $1"
  fi
}
render "$source_dir/man/tlmd.8"
render "$source_dir/man/tlm.1"
render "$source_dir/man/tlmd-packs.5"
render "$source_dir/man/tlmd-usage.5"

# An entry of the page: a line with its term at the entry's indent (a
# setting's term is KEY=VALUE).
expect_entry() {
  grep -Eq -- "^ {7}$2([ ,=]|$)" "$scratch/$1.txt" || fail "$1 has no entry for $2"
}

"$tlm" --help >"$scratch/help" || fail "tlm --help"
mapfile -t commands < <(sed -n '/^Subcommands:/,$ s/^  \([a-z]\+\) .*/\1/p' "$scratch/help")
[ "${#commands[@]}" -ge 10 ] || fail "found only ${#commands[@]} subcommands in tlm --help"
for c in "${commands[@]}"; do expect_entry tlm.1 "$c"; done
mapfile -t options < <(grep -oE -- '--[a-z][a-z-]+' "$scratch/help" | sort -u)
for o in "${options[@]}"; do
  grep -Eq -- "^ {7}(-[a-z], )?$o( |,|$)" "$scratch/tlm.1.txt" || fail "tlm.1 has no entry for $o"
done

mapfile -t keys < <(sed -n 's/^;\?\([A-Za-z]\+\)=.*/\1/p' "$source_dir/packaging/Orva LM.ini.in")
[ "${#keys[@]}" -ge 8 ] || fail "found only ${#keys[@]} keys in the INI template"
for k in "${keys[@]}"; do expect_entry tlmd.8 "$k"; done
for s in SIGHUP SIGQUIT SIGTERM SIGUSR1 SIGUSR2 TLMD_CONFIG_DIR TLMD_EVENT_LOG --check; do
  expect_entry tlmd.8 "$s"
done
# The pack file's page: its setting and the commands that sign and check a
# file, which tlm(1) lists too.
for e in PackKey "tlm pack keygen" "tlm pack sign --key" "tlm pack verify --key"; do
  expect_entry tlmd-packs.5 "$e"
done
grep -q -- "# signature ed25519" "$scratch/tlmd-packs.5.txt" || fail "tlmd-packs.5 has no signature line"
for c in "pack keygen" "pack sign --key" "pack verify --key"; do expect_entry tlm.1 "$c"; done
# The usage history's page: its settings, and every table and column of the
# layout (an entry may name several columns: "hour_ms, server, feature").
for k in UsageDB UsageRetention UsageLog; do
  expect_entry tlmd-usage.5 "$k"
  expect_entry tlmd.8 "$k"
done
schema="$source_dir/src/usage/schema.h"
mapfile -t tables < <(sed -n 's/^CREATE TABLE IF NOT EXISTS \([a-z_]*\) .*/\1/p' "$schema")
[ "${#tables[@]}" -ge 6 ] || fail "found only ${#tables[@]} tables in schema.h"
for t in "${tables[@]}"; do
  grep -Eq "^   $t$" "$scratch/tlmd-usage.5.txt" || fail "tlmd-usage.5 has no section for table $t"
done
mapfile -t columns < <(sed -n 's/^  \([a-z_]*\) \(INTEGER\|TEXT\).*/\1/p' "$schema" | sort -u)
[ "${#columns[@]}" -ge 30 ] || fail "found only ${#columns[@]} columns in schema.h"
for c in "${columns[@]}"; do
  grep -Eq "^ {7}([a-z_]+, )*$c(, [a-z_]+)*( |$)" "$scratch/tlmd-usage.5.txt" ||
    fail "tlmd-usage.5 has no entry for column $c"
done
echo "manual pages: ${#commands[@]} commands, ${#options[@]} options, ${#keys[@]} settings documented"
echo "usage history: ${#tables[@]} tables, ${#columns[@]} columns documented"
