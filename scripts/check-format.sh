#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format. With no arguments it checks every tracked
# source file (a few seconds); given paths, only those. Prints the files that differ.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# > 0)); then
    files=("$@")
else
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
fi

differing=()
for file in "${files[@]}"; do
    [[ -f "$file" ]] || continue
    if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
        differing+=("$file")
    fi
done

if ((${#differing[@]} > 0)); then
    echo "check-format: these files differ from .clang-format (fix with clang-format -i):" >&2
    printf '  %s\n' "${differing[@]}" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format"
