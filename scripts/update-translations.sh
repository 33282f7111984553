#!/usr/bin/env bash
# Brings the window's translation files up to date with the texts in the code: new
# texts are added unfinished, texts no longer used are dropped. Translate the new ones
# (Qt Linguist, or by hand) before committing; the build leaves unfinished ones out.
# With --check, changes nothing and fails when a file is not up to date with the code
# or holds a text without its translation.
#
# usage: scripts/update-translations.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
lupdate=${LUPDATE:-/usr/lib/qt6/bin/lupdate}
dir=Launcher/ui/translations
sources=(Launcher/core Launcher/controller Launcher/ui)
check=false
[ "${1:-}" = --check ] && check=true
out=$dir
if $check; then
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
    cp "$dir"/*.ts "$out"/
fi
for lang in en de; do
    extra=()
    # English is the texts' own language: it only needs the plural forms.
    [ "$lang" = en ] && extra=(-pluralonly)
    "$lupdate" -silent -locations none -no-obsolete -extensions cpp,h "${extra[@]}" "${sources[@]}" \
        -target-language "$lang" -ts "$out/brantock_$lang.ts" 2>&1 |
        { grep -v "Ignoring definition of undeclared qualified class" || true; } >&2
done
if $check; then
    if ! diff -u "$dir" "$out"; then
        echo "The translation files are not up to date: run scripts/update-translations.sh and translate" >&2
        exit 1
    fi
    if grep -n 'type="unfinished"' "$dir"/*.ts; then
        echo "These texts have no translation yet" >&2
        exit 1
    fi
    echo "The translation files match the code and translate every text"
fi
