#!/usr/bin/env bash
# Writes the translation templates from the sources: the program's catalogue (the marked strings
# of its C++ sources, the desktop entry and the AppStream metainfo) and the manual page's.
# Usage: po/make-pot.sh            rewrites po/fbconncheck.pot and po/man/fbconncheck.1.pot and
#                                  merges every catalogue with its new template
#        po/make-pot.sh FOLDER     writes FOLDER/fbconncheck.pot and FOLDER/man/fbconncheck.1.pot
#                                  only, leaving po/ as it is
# Locations name the file but not the line, so that moving code about leaves the templates as
# they are: the creation date is the only line that differs between two runs on the same sources.
set -euo pipefail
cd "$(dirname "$0")/.."
update=false
out=${1:-}
if [ -z "$out" ]; then
  update=true
  out=po
fi
mkdir -p "$out/man"
bugs=maintainers@users.noreply.c-seed-63011d8e.example

# Every C++ source of the program and its libraries; the tests' and benchmarks' words are not
# the program's.
mapfile -t sources < <(find . \( -path ./tests -o -path ./bench -o -path './build*' -o -path ./.git \) -prune \
  -o -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | LC_ALL=C sort)
common=(--package-name=fbconncheck --msgid-bugs-address="$bugs" --from-code=UTF-8 --add-location=file --sort-by-file)
pot=$out/fbconncheck.pot
xgettext "${common[@]}" --language=C++ --add-comments=TRANSLATORS: \
  --keyword=_ --keyword=N_ --keyword=C_:1c,2 --keyword=NC_:1c,2 -o "$pot" "${sources[@]}"
xgettext "${common[@]}" --add-comments=TRANSLATORS: --join-existing -o "$pot" forms/icon/fbconncheck.desktop
xgettext "${common[@]}" --add-comments=TRANSLATORS: --join-existing --its=/usr/share/gettext/its/metainfo.its -o "$pot" doc/metainfo.xml.in

# po4a writes the manual page's template, and merges the catalogues with it, where its
# configuration names them: below --destdir when given.
if $update; then
  grep -v '^#' po/LINGUAS | while read -r language; do
    msgmerge --quiet --update --backup=none --add-location=file "po/$language.po" "$pot"
  done
  po4a --no-translations po/man/po4a.cfg
else
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/po/man"
  po4a --no-translations --force --destdir "$scratch" po/man/po4a.cfg >/dev/null
  cp "$scratch/po/man/fbconncheck.1.pot" "$out/man/fbconncheck.1.pot"
fi
