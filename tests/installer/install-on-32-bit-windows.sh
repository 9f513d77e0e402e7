#!/usr/bin/env bash
# VelothrixSetup.exe /S on 32-bit Windows: a 32-bit Wine prefix of this run's own (made here,
# removed at the end) gets the 32-bit DLL in the VST 2 folder and the 32-bit velothrix.exe with
# that DLL in its own folder, and the program runs there; the uninstaller /S leaves none of it.
#   install-on-32-bit-windows.sh SETUP PLUGIN32 PROGRAM32
set -uo pipefail
setup=$1 plugin32=$2 program32=$3
for program in wine wineboot wineserver; do
  command -v "$program" >/dev/null || { echo "[  SKIPPED ] $program is not installed"; exit 0; }
done
dir=$(mktemp -d "$PWD/win32-install-XXXXXX")
export WINEPREFIX=$dir/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
finish() {
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf "$dir"
}
trap finish EXIT
failed=0
check() {
  if "$@"; then return 0; fi
  echo "FAILED: $*"
  failed=1
}
# Polls COMMAND... every 0.1 s until it holds, at most 120 s.
wait_for() {
  local i
  for i in $(seq 1200); do "$@" && return 0; sleep 0.1; done
  return 1
}
gone() { [ ! -e "$1" ]; }

timeout 300 wineboot -i >"$dir/wineboot.log" 2>&1 || { cat "$dir/wineboot.log"; echo "FAILED: wineboot"; exit 1; }
files=$dir/prefix/drive_c/Program\ Files
[ -d "$dir/prefix/drive_c/Program Files (x86)" ] && { echo "FAILED: the prefix is not 32-bit"; exit 1; }

timeout 300 wine "$setup" /S
check [ $? = 0 ]
check cmp "$plugin32" "$files/VSTPlugins/VSTVelothrix.dll"
check cmp "$plugin32" "$files/Velothrix/VSTVelothrix.dll"
check cmp "$program32" "$files/Velothrix/velothrix.exe"
check [ -f "$files/Velothrix/uninstall.exe" ]
effects=$(timeout 120 wine 'C:\Program Files\Velothrix\velothrix.exe' effects 2>&1)
check [ $? = 0 ]
check grep -q pitch-up-4 <<<"$effects"

# The uninstaller hands its work to a copy of itself and ends at once.
timeout 300 wine 'C:\Program Files\Velothrix\uninstall.exe' /S
check [ $? = 0 ]
check wait_for gone "$files/Velothrix"
check gone "$files/VSTPlugins"
[ "$failed" = 0 ] && echo "installed and uninstalled on 32-bit Windows"
exit "$failed"
