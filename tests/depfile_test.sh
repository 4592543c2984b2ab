#!/usr/bin/env bash
# The tool's --depfile read by the build tools themselves: GNU make
# (-include) and Ninja (depfile, deps = gcc) run treepack on the same trees,
# and after every edit, addition and removal the next build packs again and
# the image holds the change.  Where every name can be listed exactly, the
# build after that does nothing.  Trees: build folders whose paths hold ":"
# and "'", names Make would read as its own syntax ("br[ab]" beside "bra",
# "arch(mem)", "p%q", "a=b", "semi;colon", spaces, "#", "$"), a removed file
# and a dangling link whose target appears later.
#   depfile_test.sh <treepack>
# Exits 77 (skipped) where make or ninja is missing.
set -euo pipefail
treepack=$1
for tool in make ninja; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
tick() { sleep 0.05; }  # past the file system's time stamp granularity

# Writes the build file for `tool` in the build folder $2, packing the tree
# $3 (as the build file spells it: absolute, or relative to the folder).
setup() {
  local tool=$1 dir=$2 tree=$3
  mkdir -p "$dir"
  if [ "$tool" = ninja ]; then
    cat > "$dir/build.ninja" <<NINJA
rule pack
  command = '$treepack' --strings --depfile deps.d -s '$tree' && echo run >> runs.log
  depfile = deps.d
  deps = gcc
build filedata.c: pack
NINJA
  else
    printf 'filedata.c:\n\t%s\n-include deps.d\n' \
      "'$treepack' --strings --depfile deps.d -s '$tree' && echo run >> runs.log" > "$dir/Makefile"
  fi
}

# Builds in $2 with `tool`; prints how many times treepack has run there.
build() {
  local tool=$1 dir=$2 log
  if [ "$tool" = ninja ]; then
    log=$(cd "$dir" && ninja 2>&1) || fail "$tool in $dir: $log"
  else
    log=$(cd "$dir" && make 2>&1) || fail "$tool in $dir: $log"
  fi
  [ -f "$dir/runs.log" ] && wc -l < "$dir/runs.log" || echo 0
}

# Checks that a build in $2 packs again and that the image holds $3.
repacks() {
  local tool=$1 dir=$2 text=$3 what=$4 before after
  before=$(wc -l < "$dir/runs.log")
  after=$(build "$tool" "$dir")
  [ "$after" -gt "$before" ] || fail "$tool: $what did not pack the image again"
  grep -qF -- "$text" "$dir/filedata.c" || fail "$tool: after $what the image lacks '$text'"
}

# Checks that a build in $2 does nothing.
settled() {
  local tool=$1 dir=$2 what=$3 before after
  before=$(wc -l < "$dir/runs.log")
  after=$(build "$tool" "$dir")
  [ "$after" -eq "$before" ] || fail "$tool: the build after $what packed again"
}

for tool in make ninja; do
  # Build folders whose paths hold characters no depfile can list: every
  # change still packs again.
  for folder in "bd:x" "o'brien"; do
    tree=$work/$folder-$tool/t2
    mkdir -p "$tree"
    echo a > "$tree/semi;colon"
    echo b > "$tree/plain"
    setup $tool "$work/$folder-$tool/proj" ../t2
    [ "$(build $tool "$work/$folder-$tool/proj")" -eq 1 ] || fail "$tool: the first build did not pack"
    tick
    echo "edit-semi" >> "$tree/semi;colon"
    repacks $tool "$work/$folder-$tool/proj" "edit-semi" "an edit in $folder"
    tick
    echo "edit-plain" >> "$tree/plain"
    repacks $tool "$work/$folder-$tool/proj" "edit-plain" "an edit in $folder"
  done

  # Names Make would read otherwise: listed escaped or diverted, never lost.
  tree=$work/$tool-names
  mkdir -p "$tree/d"
  names=("br[ab]" "bra" "arch(mem)" "p%q" "a=b" "sp ace" "ha#sh" 'dol$ar' "semi;colon" "d/plain")
  for name in "${names[@]}"; do echo "start" > "$tree/$name"; done
  dir=$work/$tool-names-build
  setup $tool "$dir" "$tree"
  build $tool "$dir" >/dev/null
  i=0
  for name in "${names[@]}"; do
    tick
    i=$((i + 1))
    echo "edit-$i" >> "$tree/$name"
    repacks $tool "$dir" "edit-$i" "an edit of $name"
  done
  tick
  echo "added" > "$tree/d/new file"
  repacks $tool "$dir" "added" "an addition"
  tick
  rm "$tree/br[ab]" "$tree/d/plain"
  repacks $tool "$dir" "added" "a removal"
  grep -qF "edit-1" "$dir/filedata.c" && fail "$tool: the removed br[ab] is still packed"
  build $tool "$dir" >/dev/null  # a removed file is no error, also later

  # Names both tools list exactly: the build after a change does nothing.
  tree=$work/$tool-exact
  mkdir -p "$tree/sub"
  echo one > "$tree/one"
  echo two > "$tree/sub/two words"
  dir=$work/$tool-exact-build
  setup $tool "$dir" "$tree"
  build $tool "$dir" >/dev/null
  settled $tool "$dir" "the first build"
  tick
  echo "edit-two" >> "$tree/sub/two words"
  repacks $tool "$dir" "edit-two" "an edit"
  settled $tool "$dir" "an edit"
  tick
  rm "$tree/one"
  repacks $tool "$dir" "edit-two" "a removal"
  settled $tool "$dir" "a removal"

  # A dangling link: nothing to do while it dangles; the target appearing
  # (in a folder that did not exist either) packs it.
  tree=$work/$tool-link
  mkdir -p "$tree"
  echo here > "$tree/here"
  ln -s "$work/$tool-later/deeper/target.txt" "$tree/link"
  dir=$work/$tool-link-build
  setup $tool "$dir" "$tree"
  build $tool "$dir" >/dev/null
  settled $tool "$dir" "a build with a dangling link"
  tick
  mkdir -p "$work/$tool-later/deeper"
  echo "target-appeared" > "$work/$tool-later/deeper/target.txt"
  build $tool "$dir" >/dev/null  # the folder appeared: the walk now watches it
  tick
  grep -qF "target-appeared" "$dir/filedata.c" ||
    repacks $tool "$dir" "target-appeared" "the link's target appearing"
  settled $tool "$dir" "the link's target appearing"
done
echo "make and ninja: every change packed"
