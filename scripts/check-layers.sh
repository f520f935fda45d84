#!/usr/bin/env bash
# Fails, naming the file and the include, when a source file includes a header of a
# folder its library may not depend on (ARCHITECTURE.md draws the same order).
# Reads the sources alone: no build is needed.
set -euo pipefail
cd "$(dirname "$0")/.."

# What each folder's library may include besides itself. A folder missing here is
# not checked (tests/, bench/), nor are the fuzz targets: like the tests, they are
# programs that may use whatever they exercise.
declare -A ALLOWED=(
  [platform]=""
  [config]="platform"
  [unzip]="platform"
  [manifest]="platform unzip"
  [trust]="platform unzip"
  [delta]="trust unzip platform"
  [transfer]="trust platform"
  [repair]="trust unzip platform"
  [update]="repair transfer delta trust manifest config unzip platform"
  [publish]="delta trust manifest config unzip platform"
  [app]="update repair transfer delta trust manifest config unzip platform"
  [configdlg]="app update config platform"
  [launcher]="app configdlg update repair transfer trust config unzip platform"
)
# The programs of tools/, one each: a player's program never includes the
# publisher's code, and the publisher's never the launcher's run or its HTTP.
declare -A TOOL_ALLOWED=(
  [orv-patch]="update repair transfer delta trust manifest config unzip platform"
  [orv-publish]="publish delta trust manifest config unzip platform"
  [orv-unzip]="unzip platform"
)

status=0
refuse() {  # file, line number, include, allowed folders
  echo "check-layers: $1:$2: includes \"$3\"; $(dirname "$1" | cut -d/ -f1)/ may use only: ${4:-nothing else}" >&2
  status=1
}

while IFS= read -r file; do
  top=${file%%/*}
  if [ "$top" = tools ]; then
    base=$(basename "$file")
    allowed=${TOOL_ALLOWED[${base%%.*}]-unset}
    [ "$allowed" = unset ] && continue
  else
    allowed=${ALLOWED[$top]-unset}
    [ "$allowed" = unset ] && continue
  fi
  while IFS=: read -r line include; do
    folder=${include%%/*}
    [ "$folder" = "$include" ] && continue  # a header of the same folder, by its bare name
    [ "$folder" = "$top" ] && continue
    case " $allowed " in *" $folder "*) continue ;; esac
    # Only the project's own folders are layers; anything else is a library's.
    [ -d "$folder" ] || continue
    [ "$folder" = tests ] && continue
    refuse "$file" "$line" "$include" "$allowed"
  done < <(grep -nE '^\s*#\s*include\s+"[^"]+"' "$file" | sed -E 's/^([0-9]+):.*"([^"]+)".*/\1:\2/')
done < <(git ls-files '*.cpp' '*.h' '*.c' | grep -vE '^(tests|bench)/|/fuzz/')

if [ "$status" -eq 0 ]; then
  echo "check-layers: every include keeps to its folder's layers"
fi
# Within a folder too, no two files include each other, directly or round a circle.
python3 scripts/include-cycles.py || status=1
exit "$status"
