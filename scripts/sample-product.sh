#!/usr/bin/env bash
# Builds the sample product "Orvane 3 Client.app" at versions 0, 1 and 2, as installed bundles.
#   scripts/sample-product.sh [--build DIR] [--from SAMPLEDIR] [--scale FILES:MIB] OUTDIR
# Makes OUTDIR/v0, OUTDIR/v1 and OUTDIR/v2, each holding "Orvane 3 Client.app", and
# OUTDIR/versions with one line "vN NUMBER DISPLAY" per version. The updater inside each bundle
# (SharedSupport/update.app) is taken from the build in DIR (default: build/), stamped with its
# version so that every version's updater differs; without a built updater it is left out.
# --scale makes versions 1 and 2 about FILES files and MIB MiB larger: plugin libraries in
# Resources/plugins/ (a third rebuilt in version 2, one dropped, one added) and data files in
# Resources/data/ (see tests/sample/scale.c). The libraries are kept in OUTDIR/scale-cache/.
# --from copies the three versions from SAMPLEDIR, an earlier output made with the same build,
# instead of compiling them again.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/tests/sample
build=$root/build
usage() { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; }
scale="" from=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --from) from=$(cd "$2" && pwd); shift 2 ;;
    --scale) scale=$2; shift 2
      [[ $scale =~ ^[1-9][0-9]*:[1-9][0-9]*$ ]] \
        || { echo "sample-product.sh: --scale wants FILES:MIB, e.g. 300:30" >&2; exit 2; } ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "sample-product.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { usage >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)

umask 022
cc=${CC:-cc}
cflags=(-O2 -g0 -fPIC -Wall)
numbers=(3000 3100 3200)
displays=(3.0.0 3.1.0 3.2.0)
bundle_name="Orvane 3 Client.app"
updater=$build/update.app/Contents/MacOS/update
launcher=$build/update.app/Contents/MacOS/open

# Which libraries each version ships, and how many generated functions each holds.
libraries_of() {
  case $1 in
    0) echo "Core:800 Render:500 Legacy:200" ;;
    1) echo "Core:800 Render:500" ;;
    *) echo "Core:800 Render:500 Net:300" ;;
  esac
}

plist() { # IDENTIFIER EXECUTABLE NUMBER DISPLAY
  cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>$1</string>
	<key>CFBundleExecutable</key>
	<string>$2</string>
	<key>CFBundlePackageType</key>
	<string>APPL</string>
	<key>CFBundleVersion</key>
	<string>$3</string>
	<key>CFBundleShortVersionString</key>
	<string>$4</string>
</dict>
</plist>
EOF
}

build_libraries() { # LEVEL WORKDIR CONTENTS
  local lib name count
  mkdir -p "$3/Frameworks"
  for lib in $(libraries_of "$1"); do
    name=${lib%%:*} count=${lib##*:}
    local lower
    lower=$(echo "$name" | tr 'A-Z' 'a-z')
    awk -v lib="$lower" -v version="$1" -v functions="$count" -v seed="${#name}$count" \
      -f "$src/library.awk" >"$2/$lower.c"
    "$cc" "${cflags[@]}" -shared -Wl,-soname,"libOrvane$name.dylib" \
      -o "$3/Frameworks/libOrvane$name.dylib" "$2/$lower.c"
  done
}

build_client() { # LEVEL WORKDIR CONTENTS
  local libs=()
  local lib
  for lib in $(libraries_of "$1"); do libs+=("$3/Frameworks/libOrvane${lib%%:*}.dylib"); done
  mkdir -p "$3/MacOS"
  "$cc" "${cflags[@]}" -DSAMPLE_LEVEL="$1" -DSAMPLE_VERSION="${numbers[$1]}" \
    -DSAMPLE_DISPLAY="\"${displays[$1]}\"" -o "$3/MacOS/ov3client_mac" "$src/client.c" \
    "${libs[@]}" -Wl,-rpath,'$ORIGIN/../Frameworks'
}

# Texts that grow from version to version, an icon that changes in version 2, a license that
# never changes, and a directory that only version 0 has.
write_resources() { # LEVEL CONTENTS
  local res=$2/Resources i
  mkdir -p "$res/en.lproj" "$res/de.lproj" "$res/help"
  cp "$src/license.txt" "$res/license.txt"
  "$out/icon" $(( $1 >= 2 ? 30 : 10 )) "$res/icon.bmp"
  for i in $(seq 1 $((20 + 15 * $1))); do
    echo "\"message.$i\" = \"Orvane 3 Client message number $i of version ${displays[$1]}\";"
  done >"$res/en.lproj/Localizable.strings"
  for i in $(seq 1 $((20 + 15 * $1))); do
    echo "\"message.$i\" = \"Orvane 3 Client Meldung Nummer $i\";"
  done >"$res/de.lproj/Localizable.strings"
  printf '<html><body><h1>Orvane 3 Client %s</h1><p>%s</p></body></html>\n' \
    "${displays[$1]}" "Help for version ${displays[$1]}." >"$res/help/index.html"
  if [ "$1" -eq 0 ]; then
    mkdir -p "$res/legacy"
    echo "Notes kept by version 3.0 only." >"$res/legacy/notes.txt"
    echo "Old welcome text." >"$res/legacy/welcome.txt"
  fi
}

# The updater of the build, stripped as it would ship and stamped with the version, so that
# each version's updater is a different executable.
add_updater() { # LEVEL WORKDIR CONTENTS
  local app=$3/SharedSupport/update.app/Contents qm
  mkdir -p "$app/MacOS" "$3/SharedSupport/translations"
  plist com.orvane.update update "${numbers[$1]}" "${displays[$1]}" >"$app/Info.plist"
  echo "Orvane updater of client ${displays[$1]}" >"$2/stamp"
  objcopy --strip-all --add-section .ov3_sample_build="$2/stamp" \
    --set-section-flags .ov3_sample_build=noload,readonly "$updater" "$app/MacOS/update"
  objcopy --strip-all "$launcher" "$app/MacOS/open"
  chmod 0755 "$app/MacOS/open"
  for qm in "$build"/translations/update_*.qm; do
    if [ -f "$qm" ]; then cp "$qm" "$3/SharedSupport/translations/"; fi
  done
}

build_version() { # LEVEL
  local dir=$out/v$1 work=$out/work/v$1
  rm -rf "$dir" "$work"
  mkdir -p "$dir/$bundle_name/Contents" "$work"
  local contents=$dir/$bundle_name/Contents
  plist com.orvane.client ov3client_mac "${numbers[$1]}" "${displays[$1]}" >"$contents/Info.plist"
  printf 'APPL????' >"$contents/PkgInfo"
  build_libraries "$1" "$work" "$contents"
  build_client "$1" "$work" "$contents"
  install -m 0755 "$src/install-helper.sh" "$contents/MacOS/install-helper"
  write_resources "$1" "$contents"
  if [ -x "$updater" ] && [ -x "$launcher" ]; then
    add_updater "$1" "$work" "$contents"
    rmdir "$contents/SharedSupport/translations" 2>/dev/null || true
  fi
  chmod 0755 "$contents/MacOS/ov3client_mac" "$contents"/Frameworks/*.dylib
}

# The scale layer. Plugin libraries: a third of them rebuilt for version 2, the last one only in
# version 1, one more only in version 2. Compiled without optimisation (the compiler needs
# minutes for large optimised ones), at most two at a time, and kept across runs.
scale_plugins() { # PLUGINS FUNCTIONS
  local cache=$out/scale-cache i level jobs=()
  mkdir -p "$cache"
  for i in $(seq 0 "$1"); do
    for level in 1 2; do
      [ "$level" -eq 1 ] || [ $((i % 3)) -eq 0 ] || [ "$i" -eq "$1" ] || continue
      [ "$level" -eq 2 ] || [ "$i" -lt "$1" ] || continue
      [ -s "$cache/plug$i-v$level-$2.dylib" ] || jobs+=("$i $level")
    done
  done
  # Each job is "INDEX LEVEL"; xargs appends them after the fixed arguments.
  printf '%s\n' "${jobs[@]}" | { grep . || true; } | xargs -r -P 2 -n 2 bash -c '
    awk -v lib="plug$5" -v version="$6" -v functions="$1" -v seed="$((1000 + $5))" \
      -f "$2/library.awk" >"$3/plug$5-v$6.c" &&
    "$4" -O0 -g0 -fPIC -Wall -shared -Wl,-soname,"libOrvanePlug$5.dylib" \
      -o "$3/plug$5-v$6-$1.dylib.tmp" "$3/plug$5-v$6.c" &&
    mv "$3/plug$5-v$6-$1.dylib.tmp" "$3/plug$5-v$6-$1.dylib" && rm "$3/plug$5-v$6.c"' \
    _ "$2" "$src" "$cache" "$cc" \
    || { echo "sample-product.sh: building the plugin libraries failed" >&2; return 1; }
}

add_scale() { # LEVEL PLUGINS FUNCTIONS DATAFILES DATABYTES
  local contents=$out/v$1/$bundle_name/Contents i level
  mkdir -p "$contents/Resources/plugins"
  for i in $(seq 0 "$2"); do
    [ "$1" -eq 2 ] || [ "$i" -lt "$2" ] || continue
    [ "$1" -eq 1 ] || [ "$i" -ne $(($2 - 1)) ] || continue
    level=1
    if [ "$1" -eq 2 ] && { [ $((i % 3)) -eq 0 ] || [ "$i" -eq "$2" ]; }; then level=2; fi
    install -m 0755 "$out/scale-cache/plug$i-v$level-$3.dylib" \
      "$contents/Resources/plugins/libOrvanePlug$i.dylib"
  done
  "$out/scale" "$1" "$4" "$5" 17 "$contents"
}

mkdir -p "$out/work"
"$cc" -O2 -o "$out/icon" "$src/icon.c"
if ! [ -x "$updater" ]; then
  echo "sample-product.sh: note: no updater built in $build; the bundles have no" \
    "SharedSupport/update.app" >&2
fi
if [ -n "$from" ]; then
  for level in 0 1 2; do
    rm -rf "$out/v$level" && cp -a "$from/v$level" "$out/v$level"
  done
else
  # The versions build side by side; each one's failure fails the whole run.
  pids=()
  for level in 0 1 2; do
    build_version "$level" &
    pids+=($!)
  done
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  [ "$failed" -eq 0 ] || { echo "sample-product.sh: building a version failed" >&2; exit 1; }
fi
for level in 0 1 2; do
  echo "v$level ${numbers[$level]} ${displays[$level]}"
done >"$out/versions"
if [ -n "$scale" ]; then
  files=${scale%%:*} mib=${scale##*:}
  plugins=$(( files / 60 < 3 ? 3 : files / 60 ))
  functions=$(( mib * 20 < 300 ? 300 : mib * 20 > 4000 ? 4000 : mib * 20 ))
  # An unoptimised function takes about 250 bytes; the data files make up the rest.
  data_bytes=$(( mib * 1048576 - plugins * functions * 250 ))
  [ "$data_bytes" -ge "$files" ] || data_bytes=$(( mib * 1048576 / 2 ))
  "$cc" -O2 -o "$out/scale" "$src/scale.c"
  scale_plugins "$plugins" "$functions" || exit 1
  for level in 1 2; do
    add_scale "$level" "$plugins" "$functions" $(( files - plugins )) "$data_bytes" \
      || { echo "sample-product.sh: the scale layer of v$level failed" >&2; exit 1; }
  done
  rm -f "$out/scale"
fi
rm -rf "$out/work" "$out/icon"
