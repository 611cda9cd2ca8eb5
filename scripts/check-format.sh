#!/usr/bin/env bash
# Fails when a C or C++ file of the project differs from what clang-format
# makes of it (.clang-format at the top). Fix with:
#   git ls-files '*.h' '*.cpp' '*.c' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.h' '*.cpp' '*.c' | xargs clang-format --dry-run -Werror
echo "format: every file is formatted"
