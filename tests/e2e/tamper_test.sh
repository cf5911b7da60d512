#!/usr/bin/env bash
# Updates an installed version 1 of the sample product from a damaged or hostile copy of the
# release of version 2, one case per run, through the built updater against nginx:
#   tamper_test.sh CASE      (tamper_test.sh --list prints the cases)
# Whatever the case, nothing outside the installation and the session directory is written,
# deleted or run, the installation ends as version 1 untouched or as a correct version 2 with the
# matching exit code, and the updater's log says what it refused.
source "$(dirname "$0")/testlib.sh"
source "$(dirname "$0")/updaterun.sh"

# CASE|STEP|ENDS AS|what the log says (texts separated by ";"). STEP 2 runs the installed updater
# as the client update (the second step) at once; STEP 1 runs it as the client starts it. ENDS AS:
# v1 (exit 3), v2 (exit 0) or v1|v2 where a damaged download may be replaced by another one.
invalid='Warning: product ini contains invalid line in section'
CASES="
manifest_packed_bits|2|v1|Could not unpack
manifest_bits|2|v1|Could not verify the product ini file. Aborting
signature_bits|2|v1|Could not verify the product ini file. Aborting
other_key|2|v1|Could not verify the product ini file. Aborting
updater_signature_bits|1|v1|Could not verify the product ini file. Aborting
container_bits|2|v1|Downloading Frameworks/libOrvaneNet.dylib._lzma2_ again
patch_bits|2|v1|v2|._patch_ again
dotdot_file|2|v2|$invalid client;Invalid line \"client\" \"escaped._lzma2_\";Invalid line \"client\" \"../../escaped._lzma2_\"
absolute_file|2|v2|$invalid client;Invalid line \"client\" \"escaped._lzma2_\";$invalid delete;Invalid line \"delete\" \"/
dotdot_patch|2|v1|$invalid client;Invalid line \"client\" \"Frameworks/libOrvaneCore.dylib.0123456789abcdef._patch_\"
dotdot_delete|2|v2|$invalid delete;Invalid line \"delete\" \"../../sentinel\";Invalid line \"delete\" \"../..\"
dotdot_command|2|v1|Refusing to run ../../escape.sh
"

case_row() { # CASE: prints the row's fields after the name, "|"-separated
  local row
  row=$(grep "^$1|" <<<"$CASES") || return 1
  echo "${row#*|}"
}

case ${1:-} in
  -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  --list) sed -n 's/^\([a-z_]*\)|.*/\1/p' <<<"$CASES"; exit 0 ;;
esac
case=${1:?case}
row=$(case_row "$case") || { echo "tamper_test.sh: unknown case $case" >&2; exit 2; }
step=${row%%|*}
ends_as=${row#*|} && ends_as=${ends_as%|*}
says=${row##*|}

release=$E2E_WORK/release
[ -s "$release/versions.bin" ] || { echo "skipped: no release was built"; exit 77; }
command -v openssl >/dev/null || { echo "skipped: no openssl"; exit 77; }
deltapatch=$E2E_BUILD/bin/deltapatch
run=$(test_dir "tamper-$case")
tree=$run/tree
ver=$tree/3200
manifest=ov3_client_macosx.ini
edit=$run/edit
mkdir -p "$edit"
cp -a "$release/server" "$tree"

# --- Alterations of the release copy -------------------------------------------------------

# Flips one bit of FILE at OFFSET (default: its middle) in a new file put in its place.
flip_bit() { # FILE [OFFSET]
  local file=$1 size offset byte
  size=$(stat -c %s "$file")
  offset=${2:-$((size / 2))}
  byte=$(od -An -tu1 -j "$offset" -N1 "$file" | tr -d ' ')
  cp "$file" "$file.flipped"
  printf "$(printf '\\%03o' $((byte ^ 0x10)))" \
    | dd of="$file.flipped" bs=1 seek="$offset" conv=notrunc status=none
  mv "$file.flipped" "$file"
}

unpack_manifest() { "$deltapatch" unpack "$ver/$manifest._lzma2_" "$edit/$manifest"; }
pack_manifest() { "$deltapatch" pack --plain "$edit/$manifest" "$ver/$manifest._lzma2_"; }

# Signs the edited manifest as the release tool does (RSA-PSS, SHA-1, 8-byte salt).
sign_manifest() { # KEY
  openssl dgst -sha1 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:8 \
    -sigopt rsa_mgf1_md:sha1 -sign "$1" -out "$ver/$manifest.sig" "$edit/$manifest"
}

# A key as QSettings writes it: "/" as "\", and everything but letters, digits and ._- escaped.
ini_key() { # PATH
  local key=$1 out='' c i
  for ((i = 0; i < ${#key}; i++)); do
    c=${key:i:1}
    case $c in
      /) out+='\' ;;
      [A-Za-z0-9._-]) out+=$c ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  echo "$out"
}

# Adds KEY=VALUE lines to GROUP of the edited manifest (the group is made when missing).
add_lines() { # GROUP KEY=VALUE...
  local group=$1
  shift
  grep -qxF "[$group]" "$edit/$manifest" || printf '\n[%s]\n' "$group" >>"$edit/$manifest"
  printf '%s\n' "$@" >"$edit/lines"
  awk -v header="[$group]" -v lines="$edit/lines" '
    { print }
    $0 == header { while ((getline line < lines) > 0) print line }' \
    "$edit/$manifest" >"$edit/$manifest.new" && mv "$edit/$manifest.new" "$edit/$manifest"
}

# The value of KEY (as written on disk) in the edited manifest.
manifest_value() { grep -F "$1=" "$edit/$manifest" | head -n1 | cut -d= -f2-; } # KEY

core=$(ini_key Frameworks/libOrvaneCore.dylib._lzma2_)

# Each alteration: a signed manifest that names what lies outside, or damage on the way.
alter_manifest_packed_bits() { flip_bit "$ver/$manifest._lzma2_"; }
alter_manifest_bits() { unpack_manifest && flip_bit "$edit/$manifest" && pack_manifest; }
alter_signature_bits() { flip_bit "$ver/$manifest.sig"; }
alter_other_key() {
  openssl genrsa -out "$edit/other.pem" 1024 2>/dev/null
  unpack_manifest && add_lines delete "$(ini_key ../../sentinel)=1" && pack_manifest \
    && sign_manifest "$edit/other.pem"
}
alter_updater_signature_bits() { flip_bit "$ver/update_macosx.ini.sig"; }
alter_container_bits() { flip_bit "$ver/client/Frameworks/libOrvaneNet.dylib._lzma2_"; }
alter_patch_bits() {
  local patch
  for patch in $(cd "$ver" && find . -name '*._patch_'); do flip_bit "$ver/$patch"; done
}
# A real container under names that stay inside, to be installed at paths that do not.
alter_dotdot_file() {
  unpack_manifest || return
  local fields hash size
  fields=$(manifest_value "$core")
  IFS=: read -r hash _ size _ <<<"$fields"
  cp "$ver/client/Frameworks/libOrvaneCore.dylib._lzma2_" "$ver/client/escaped._lzma2_"
  add_lines client "$(ini_key escaped._lzma2_)=${fields%::*}::../../sentinel" \
    "$(ini_key ../../escaped._lzma2_)=$hash::$size" && pack_manifest \
    && sign_manifest "$root/keys/demo/private.pem"
}
alter_absolute_file() {
  unpack_manifest || return
  local fields
  fields=$(manifest_value "$core")
  cp "$ver/client/Frameworks/libOrvaneCore.dylib._lzma2_" "$ver/client/escaped._lzma2_"
  add_lines client "$(ini_key escaped._lzma2_)=${fields%::*}::$run/home/sentinel" \
    && add_lines delete "$(ini_key "$run/home/sentinel")=1" && pack_manifest \
    && sign_manifest "$root/keys/demo/private.pem"
}
alter_dotdot_patch() {
  unpack_manifest || return
  local fields
  fields=$(manifest_value "$core")
  add_lines client "$(ini_key Frameworks/libOrvaneCore.dylib.0123456789abcdef._patch_)=${fields%::*}::../../sentinel" \
    && pack_manifest && sign_manifest "$root/keys/demo/private.pem"
}
alter_dotdot_delete() {
  unpack_manifest && add_lines delete "$(ini_key ../../sentinel)=1" "$(ini_key ../..)=2" \
    && pack_manifest && sign_manifest "$root/keys/demo/private.pem"
}
alter_dotdot_command() {
  unpack_manifest && add_lines preinstall "$(ini_key ../../escape.sh)=mac" && pack_manifest \
    && sign_manifest "$root/keys/demo/private.pem"
}

# --- The run -------------------------------------------------------------------------------

install_version "$E2E_SAMPLE" 1 "$run"
# What lies beside the installation and the session directory: a file the "../" paths aim at,
# and a program that leaves a mark when it runs.
printf 'sentinel\n' >"$run/home/sentinel" && chmod 640 "$run/home/sentinel"
printf 'sentinel\n' >"$run/tmp/sentinel"
printf '#!/bin/sh\ntouch "$(dirname "$0")/ran-outside"\n' >"$run/escape.sh"
chmod 755 "$run/escape.sh"
outside='^(tree|edit|server|config|record|step1\.log|home/Orvane 3 Client\.app)(/|$)|^tmp/(orvane_|ov3|runtime-)'
before=$(tree_listing "$run" "$outside")

"alter_$case" || { echo "FAIL: could not alter the release for $case" >&2; exit 1; }

server=$root/scripts/updateserver.sh
url=$("$server" start --versions "$release/versions.bin" --owner $$ "$run/server" "$tree") \
  || { echo "FAIL: nginx did not start" >&2; exit 1; }
trap 'end_run "$run"; "$server" stop "$run/server"' EXIT
write_update_ini "$run/config/update.ini" "[Channel]" "alpha=$url/updater-images/client/"

if [ "$step" = 2 ]; then
  run_step_one "$run" OV3_VERSION_URL="$url" -- --clientupdate client_macosx 3200 3.2.0
else
  run_step_one "$run" OV3_VERSION_URL="$url"
fi
code=$?
if [ "$code" -eq 0 ]; then
  wait_for_client "$run" 1 60 || fail "the client was not started after a finished update"
fi
wait_run_idle "$run" 60 || fail "an updater still runs a minute after the run"

# --- What it left --------------------------------------------------------------------------

settings_file='^SharedSupport/update\.ini$'
installed=$(tree_listing "$(installed_contents "$run")" "$settings_file")
is_version() { [ "$installed" = "$(tree_listing "$E2E_SAMPLE/v$1/$BUNDLE/Contents")" ]; }
case "$code:$ends_as" in
  3:v1|3:v1\|v2) is_version 1 || fail "a failed update changed the installation" ;;
  0:v2|0:v1\|v2) is_version 2 || fail "a finished update left an installation that is not version 2" ;;
  *) fail "exit code $code, expected the installation to end as $ends_as" ;;
esac

after=$(tree_listing "$run" "$outside")
[ "$before" = "$after" ] || fail "files outside the installation and the session changed:
$(diff <(echo "$before") <(echo "$after"))"
[ ! -e "$run/ran-outside" ] || fail "a program outside the installation was run"

logs=$(cat "$run/step1.log" "$run"/tmp/orvane_update_log/* 2>/dev/null)
IFS=';' read -ra texts <<<"$says"
for text in "${texts[@]}"; do
  grep -qF -- "$text" <<<"$logs" || fail "the log does not say: $text"
done

[ "$failures" -eq 0 ] || show_run_logs "$run" >&2
finish
