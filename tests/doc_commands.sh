#!/usr/bin/env bash
# Runs every command that the README, doc/ and CONTRIBUTING.md show (their
# ```sh blocks, in reading order) and the man page's example, verbatim, in a
# copy of the source tree, each block with bash -e.  A block whose every line
# .ci/run itself runs is not run twice.  The commands install into
# /usr/local, as the README says, so .ci/run runs this script, not ctest; and
# into $HOME/.local, which here is a folder of this script's own, whose bin
# folder is on PATH first (as Debian's ~/.profile puts it), so the later
# commands take that install.
# Also checks that the examples' comments show no command: their build lines
# live in doc/, where this script runs them.
#   doc_commands.sh <source dir>
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

docs=(README.md doc/usage.md doc/format.md doc/cmake.md doc/reader.md doc/firmware.md doc/serving.md
      doc/performance.md CONTRIBUTING.md)
for doc in "$src"/doc/*.md; do
  case " ${docs[*]} " in *" doc/$(basename "$doc") "*) ;; *) fail "$doc is not in this script's list" ;; esac
done
if grep -nE '^\s*(#|//|/?\*)\s+(\$ )?(cmake|qemu-system|treepack|cc|make|ninja|curl|python3) ' \
     "$src"/examples/*/*.c "$src"/examples/*/*.cmake "$src"/examples/*/CMakeLists.txt; then
  fail "an example's comment shows a command; show it in doc/ instead"
fi

export HOME=$work/home
mkdir -p "$HOME"
export PATH=$HOME/.local/bin:$PATH

# The tree as it stands, without build folders.
mkdir "$work/tree"
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
   xargs -0 cp --parents -t "$work/tree")

# Every ```sh block, in order, to a file each.
python3 - "$src" "$work/blocks" "${docs[@]}" <<'PY'
import os, sys
src, out, docs = sys.argv[1], sys.argv[2], sys.argv[3:]
os.makedirs(out)
n = 0
for doc in docs:
    block = None
    for number, line in enumerate(open(os.path.join(src, doc)), 1):
        if block is None and line.strip() == "```sh":
            block, start = [], number
        elif block is not None and line.strip() == "```":
            n += 1
            with open(os.path.join(out, "%03d" % n), "w") as f:
                f.write("# %s:%d\n" % (doc, start) + "".join(block))
            block = None
        elif block is not None:
            block.append(line)
PY

for block in "$work"/blocks/*; do
  where=$(head -n 1 "$block")
  body=$(tail -n +2 "$block")
  inci=1
  while IFS= read -r line; do
    grep -qxF -- "$line" "$src/.ci/run" || inci=0
  done <<<"$body"
  if [ $inci = 1 ]; then
    echo "== ${where#\# } (run by .ci/run itself)"
    continue
  fi
  echo "== ${where#\# }"
  echo "$body"
  (cd "$work/tree" && timeout 1800 bash -euo pipefail -c "$body") || fail "the commands at ${where#\# } failed"
done

# The man page's example, where "site" is the example tree and main.c the
# consumer's.
mkdir "$work/man"
cp -r "$src/examples/site" "$work/man/site"
cp "$src/examples/consumer/main.c" "$work/man/main.c"
sed -n '/^\.SH EXAMPLE/,/^\.fi/p' "$src/doc/treepack.1" | sed -n 's/^\$ //p' |
  sed -e 's/\\-/-/g' -e 's/\\\\/\\/g' > "$work/man/commands"
[ -s "$work/man/commands" ] || fail "no commands in the man page's example"
echo "== doc/treepack.1 EXAMPLE"
cat "$work/man/commands"
(cd "$work/man" && PATH=/usr/local/bin:$PATH bash -euo pipefail "$work/man/commands") ||
  fail "the man page's example failed"
echo "every command of the README, doc/ and CONTRIBUTING.md ran"
