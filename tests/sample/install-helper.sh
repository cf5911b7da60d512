#!/bin/sh
# The sample's install helper, named by a release's install commands: records its arguments
# beside the client's start record and exits with the code its last argument names.
record=${OV3_CLIENT_RECORD:-${TMPDIR:-/tmp}/orvane3-client-starts.log}.commands
echo "install-helper $*" >>"$record"
for code in "$@"; do :; done
code=${code#--}
case $code in
  ''|*[!0-9]*) exit 0 ;;
  *) exit "$code" ;;
esac
