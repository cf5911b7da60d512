#!/usr/bin/env bash
# Builds the sample product at its three versions (the other end-to-end tests use it) and checks
# that it is what they rely on: a runnable client on its own libraries, the bundle layout, and
# versions that differ the way real releases do.
source "$(dirname "$0")/testlib.sh"

sample=$E2E_SAMPLE
"$root/scripts/sample-product.sh" --build "$E2E_BUILD" "$sample" || { echo "FAIL: build" >&2; exit 1; }
app() { echo "$sample/v$1/Orvane 3 Client.app/Contents"; }

# Version, number, display version, and the libraries each ships.
while read -r level number display libs; do
  expect_eq "versions line $level" "v$level $number $display" \
    "$(grep "^v$level " "$sample/versions")"
  contents=$(app "$level")
  record=$(test_dir "sample-v$level")/record
  OV3_CLIENT_RECORD=$record "$contents/MacOS/ov3client_mac" || fail "v$level: client failed"
  started=$(sed 's/ checksum=.*//' "$record")
  expect_eq "v$level start record" "version=$number display=$display $libs" "$started"
  expect_eq "v$level executable mode" 755 "$(mode_of "$contents/MacOS/ov3client_mac")"
  OV3_CLIENT_RECORD=$record "$contents/MacOS/install-helper" --/installed/ --1010
  expect_eq "v$level install helper's exit code" $((1010 & 255)) "$?"
  expect_eq "v$level install helper's record" "install-helper --/installed/ --1010" \
    "$(cat "$record.commands")"
  expect_eq "v$level Info.plist executable" ov3client_mac \
    "$(grep -A1 CFBundleExecutable "$contents/Info.plist" | sed -n 's/.*<string>\(.*\)<.*/\1/p')"
  for lib in "$contents"/Frameworks/*.dylib; do
    expect_eq "$lib is an ELF shared object" "7f454c46 03" \
      "$(od -An -tx1 -N18 "$lib" | tr -d ' \n' | sed 's/^\(........\).*\(..\)..$/\1 \2/')"
    expect_eq "$lib mode" 755 "$(mode_of "$lib")"
  done
done <<'TABLE'
0 3000 3.0.0 core=0 render=0 legacy=0
1 3100 3.1.0 core=1 render=1
2 3200 3.2.0 core=2 render=2 net=2
TABLE

# What changes between versions and what does not: same (S) or different (D), or absent in
# the newer (-) or the older (+) version.
while read -r older newer path expected; do
  a="$(app "$older")/$path" b="$(app "$newer")/$path"
  if [ ! -e "$b" ]; then actual=-
  elif [ ! -e "$a" ]; then actual=+
  elif cmp -s "$a" "$b"; then actual=S
  else actual=D; fi
  expect_eq "v$older -> v$newer $path" "$expected" "$actual"
done <<'TABLE'
1 2 Frameworks/libOrvaneCore.dylib D
1 2 Frameworks/libOrvaneRender.dylib D
1 2 Frameworks/libOrvaneNet.dylib +
0 1 Frameworks/libOrvaneLegacy.dylib -
0 2 Resources/legacy -
1 2 MacOS/ov3client_mac D
1 2 Resources/license.txt S
0 1 Resources/icon.bmp S
1 2 Resources/icon.bmp D
1 2 Resources/en.lproj/Localizable.strings D
1 2 Info.plist D
TABLE

# Changes are local: most of a library's bytes survive into the next version somewhere, which
# is what makes a patch worth sending. Compare the sorted sets of 16-byte lines as a rough proxy.
common=$(comm -12 <(od -An -tx1 -w16 -v "$(app 1)/Frameworks/libOrvaneCore.dylib" | sort -u) \
                  <(od -An -tx1 -w16 -v "$(app 2)/Frameworks/libOrvaneCore.dylib" | sort -u) | wc -l)
[ "$common" -gt 1000 ] || fail "libOrvaneCore v1 and v2 share only $common 16-byte lines"

# The updater: each version's differs (so that step one replaces it); its launcher does not.
updater=SharedSupport/update.app/Contents/MacOS
if [ -x "$E2E_BUILD/update.app/Contents/MacOS/update" ]; then
  for v in 0 1 2; do
    expect_eq "v$v updater mode" 755 "$(mode_of "$(app $v)/$updater/update")"
    [ -x "$(app $v)/$updater/open" ] || fail "v$v: no launcher in the updater bundle"
  done
  cmp -s "$(app 1)/$updater/update" "$(app 2)/$updater/update" && fail "v1 and v2 updaters are equal"
  cmp -s "$(app 1)/$updater/open" "$(app 2)/$updater/open" || fail "v1 and v2 launchers differ"
else
  echo "note: no updater in the build; the sample's SharedSupport/update.app is not checked"
fi
finish
