#!/usr/bin/env bash
# The desktop entry as scripts/run installs it, for a user of the test's own (a private home and
# data folder): the .vxseal type is known to the shared-MIME database, the program is its
# registered and default application, and opening a package with the desktop's opener starts
# the program with the package's path.
#   desktop_entry_test.sh <source dir>
set -euo pipefail
source_dir=${1:?usage: desktop_entry_test.sh SOURCE_DIR}
home=$(mktemp -d "${TMPDIR:-/tmp}/vantrope-desktop-entry.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home/home" XDG_DATA_HOME="$home/home/.local/share" XDG_CONFIG_HOME="$home/home/.config"
export XDG_DATA_DIRS=/usr/local/share:/usr/share XDG_CONFIG_DIRS=/etc/xdg
# The desktop's MIME queries go through GIO, which reads the shared-MIME database.
export XDG_CURRENT_DESKTOP=GNOME
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$XDG_CONFIG_HOME"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A stand-in for the program, in a folder whose name needs the Exec line's quotes: it records
# the arguments it was started with.
program_dir="$home/Vantrope build"
mkdir -p "$program_dir"
calls="$home/calls"
cat >"$program_dir/vantrope" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$#" "\$@" >"$calls.tmp" && mv "$calls.tmp" "$calls"
SCRIPT
chmod +x "$program_dir/vantrope"

"$source_dir/scripts/install-desktop-entry" "$program_dir/vantrope"

# A package is a ZIP archive: its content alone says application/zip, its name says more.
package="$home/Quarterly report.vxseal"
python3 - "$package" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("manifest.json", "{}")
PY

type=$(xdg-mime query filetype "$package")
[[ $type == application/x-vantrope-package ]] || fail "xdg-mime query filetype: '$type'"
type=$(gio info -a standard::content-type "$package" | sed -n 's/^ *standard::content-type: //p')
[[ $type == application/x-vantrope-package ]] || fail "gio content type: '$type'"
parent=$(gio mime application/zip | head -n 1)
[[ -n $parent ]] || fail "application/zip is unknown to the MIME database"

apps=$(gio mime application/x-vantrope-package)
grep -q '^Default application for .*: kr\.mirabex\.vantrope\.desktop$' <<<"$apps" ||
  fail "no default application: $apps"
grep -qx $'\tkr.mirabex.vantrope.desktop' <<<"$apps" || fail "not registered: $apps"
default=$(xdg-mime query default application/x-vantrope-package)
[[ $default == kr.mirabex.vantrope.desktop ]] || fail "xdg-mime default: '$default'"

gio open "$package" || fail "gio open failed"
for _ in $(seq 600); do
  [[ -f $calls ]] && break
  sleep 0.05
done
[[ -f $calls ]] || fail "gio open did not start the program"
expected=$(printf '%s\n' 1 "$package")
[[ $(cat "$calls") == "$expected" ]] || fail "the program was started with: $(cat "$calls")"

# Installing again (scripts/run does on every start) keeps one entry and the same default.
"$source_dir/scripts/install-desktop-entry" "$program_dir/vantrope"
[[ $(xdg-mime query default application/x-vantrope-package) == kr.mirabex.vantrope.desktop ]] ||
  fail "the default changed on a second install"
[[ $(gio mime application/x-vantrope-package | grep -c 'kr\.mirabex\.vantrope\.desktop$') == 3 ]] ||
  fail "entries after a second install: $(gio mime application/x-vantrope-package)"
echo "desktop entry: ok"
