#!/usr/bin/env bash
# The translations as committed: the templates are what the sources give now (a string added,
# changed or removed without making the templates again fails here), every catalogue passes
# msgfmt --check, the manual page is translated into the program's languages, and the four box
# texts stay as they are: no catalogue of the program's has them, and where the manual page
# quotes one, its translation quotes it unchanged.
set -euo pipefail
cd "$(dirname "$0")/../.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() {
  echo "FAILED: $*"
  status=1
}

po/make-pot.sh "$scratch" >/dev/null
for template in fbconncheck.pot man/fbconncheck.1.pot; do
  if ! diff -u <(grep -v '^"POT-Creation-Date:' "po/$template") <(grep -v '^"POT-Creation-Date:' "$scratch/$template"); then
    fail "po/$template is not what the sources give: run po/make-pot.sh, translate what is new, commit"
  fi
done

mapfile -t languages < <(grep -v '^#' po/LINGUAS)
man_languages=$(sed -n 's/^\[po4a_langs\] *//p' po/man/po4a.cfg)
[ "$man_languages" = "${languages[*]}" ] ||
  fail "po/man/po4a.cfg translates the manual page into \"$man_languages\", po/LINGUAS names \"${languages[*]}\""

for language in "${languages[@]}"; do
  for catalogue in "po/$language.po" "po/man/$language.po"; do
    msgfmt --check -o /dev/null "$catalogue" || fail "msgfmt --check $catalogue"
  done
done

boxes=("UIB: Successful connection to the database." "UIB: Failed to connect to database!"
  "ZEOS: Successful connection to the database." "ZEOS: Failed to connect to database!")
for text in "${boxes[@]}"; do
  if grep -qF "$text" po/fbconncheck.pot; then fail "\"$text\" is marked for translation"; fi
done
python3 - "${boxes[@]}" -- po/man/*.po <<'PY' || status=1
import re, sys
args = sys.argv[1:]
boxes, catalogues = args[:args.index("--")], args[args.index("--") + 1:]

def entries(path):
    text = open(path, encoding="utf-8").read()
    for block in text.split("\n\n"):
        fields = {}
        key = None
        for line in block.splitlines():
            m = re.match(r'^(msgid|msgstr) "(.*)"$', line)
            if m:
                key = m.group(1)
                fields[key] = m.group(2)
            elif line.startswith('"') and key:
                fields[key] += line[1:-1]
        if fields.get("msgid"):
            yield fields["msgid"], fields.get("msgstr", "")

ok = True
for path in catalogues:
    for msgid, msgstr in entries(path):
        for box in boxes:
            if box in msgid and msgstr and box not in msgstr:
                print(f'FAILED: {path} translates "{box}" in "{msgid}"')
                ok = False
sys.exit(0 if ok else 1)
PY
[ "$status" -eq 0 ] && echo "translations: templates current, ${#languages[@]} languages checked"
exit "$status"
