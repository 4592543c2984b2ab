#!/usr/bin/env bash
# The C example of doc/reader.md's "Which path each function takes" is the
# code that tests/http_test.c compiles and runs (between its "doc/reader.md:
# from here" and "to here" comments), line for line, indentation aside.
#   reader_example.sh <source dir>
set -euo pipefail
src=$1
doc=$(sed -n '/^## Which path each function takes/,/^## /p' "$src/doc/reader.md" |
        sed -n '/^```c$/,/^```$/p' | sed '1d;$d' | sed 's/^ *//')
test=$(sed -n '/doc\/reader.md: from here/,/doc\/reader.md: to here/p' "$src/tests/http_test.c" |
         sed '1d;$d' | sed 's/^ *//')
[ -n "$doc" ] || { echo "FAIL: no C example in doc/reader.md's section"; exit 1; }
if [ "$doc" != "$test" ]; then
  echo "FAIL: doc/reader.md's example and tests/http_test.c's differ:"
  diff <(echo "$doc") <(echo "$test") || true
  exit 1
fi
echo "doc/reader.md's example is the one tests/http_test.c runs"
