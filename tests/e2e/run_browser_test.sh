#!/usr/bin/env bash
# Runs one browser test (node <test.mjs> <args>) as a user of its own: a private home and XDG
# folders, a private session bus and an unlocked keyring, so that the desktop's data folder and
# credential store are the test's alone.
set -euo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/vantrope-e2e.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home/home" XDG_DATA_HOME="$home/home/.local/share" XDG_CONFIG_HOME="$home/home/.config"
export XDG_CACHE_HOME="$home/home/.cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$home" "$XDG_RUNTIME_DIR"
# A bus that starts no services on demand: only the keyring below answers.
cat >"$home/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$XDG_RUNTIME_DIR</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
printf 'vantrope-e2e' >"$home/keyring-password"
dbus-run-session --config-file="$home/bus.conf" -- bash -c '
  gnome-keyring-daemon --components=secrets --unlock <"$0/keyring-password" >"$0/keyring.log" 2>&1
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true" && break
    sleep 0.05
  done
  node "$@"' "$home" "$@"
