#!/bin/sh
# Compiles every C++ example of the documentation (each ```cpp block of
# README.md and docs/*.md) as a reader would paste it: its #include lines at
# file scope, the rest as the body of a function, unless the block is a
# whole program (it has a main). An example must show every include it
# needs; nothing is added but the project's include root. Says, for each
# one that does not compile, its page, its line and the compiler's message.
#   documentation_examples.sh COMPILER SOURCE_DIR WORK_DIR
set -eu
compiler=$1 source_dir=$2 work_dir=$3
rm -rf "$work_dir"
mkdir -p "$work_dir"

examples=0
failed=0
for page in "$source_dir/README.md" "$source_dir"/docs/*.md; do
  name=${page#"$source_dir"/}
  # One file per block, named after its page and the line of its fence.
  awk -v dir="$work_dir" -v page="$(printf '%s' "$name" | tr -c 'A-Za-z0-9\n' '_')" '
    function flush() {
      file = dir "/" page "_" start ".cc"
      printf "%s", includes > file
      if (program) printf "%s", body > file
      else printf "\nvoid documentationExample() {\n%s}\n", body > file
      close(file)
    }
    !inside && /^```cpp *$/ { inside = 1; start = NR; includes = ""; body = ""; program = 0; next }
    inside && /^```/ { flush(); inside = 0; next }
    inside && /^#include / { includes = includes $0 "\n"; next }
    inside { body = body $0 "\n"; if ($0 ~ /(^|[ *])main\(/) program = 1 }
  ' "$page"
done

# Compiled side by side, each on its own: an include that one example shows
# must not make up for one that another leaves out.
ls "$work_dir" | grep '\.cc$' | xargs -r -P "$(nproc 2>/dev/null || echo 2)" -I{} sh -c '
  "$1" -std=c++20 -fsyntax-only "-I$2" "$3/$4" >"$3/$4.log" 2>&1 || touch "$3/$4.failed"
' compile "$compiler" "$source_dir" "$work_dir" {}
for example in "$work_dir"/*.cc; do
  [ -e "$example" ] || continue
  examples=$((examples + 1))
  if [ -e "$example.failed" ]; then
    failed=$((failed + 1))
    echo "$(basename "$example" .cc): the example does not compile:"
    cat "$example.log"
  fi
done

if [ "$examples" -eq 0 ]; then
  echo "no C++ example found under $source_dir" >&2
  exit 1
fi
echo "$((examples - failed)) of $examples C++ examples of the documentation compile"
[ "$failed" -eq 0 ]
