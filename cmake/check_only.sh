#!/bin/sh
# Compiler and linker launcher of a check-only build (DBCORE_CHECK_ONLY).
#   check_only.sh compile <compile command>: runs the command with
#     -fsyntax-only, so the compiler parses and analyses the source (every
#     warning, the thread-safety analysis) and writes its dependency file but
#     generates no code;
#   check_only.sh link <link command>: runs nothing.
# Either way it leaves an empty file where the command's -o names its
# output, so the build tool finds the step done.
set -e
mode=$1
shift
output=
previous=
for arg in "$@"; do
  if [ "$previous" = "-o" ]; then
    output=$arg
  fi
  previous=$arg
done
if [ "$mode" = compile ]; then
  "$@" -fsyntax-only
fi
if [ -n "$output" ]; then
  : >"$output"
fi
