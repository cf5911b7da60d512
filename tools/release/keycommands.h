// The key commands: keygen, sign and verify.
#pragma once

#include <QString>

namespace release {

struct ParsedArgs;

// keygen DIR: writes DIR/private.pem (owner-only) and DIR/public.der; never overwrites a key.
int runKeygen(const ParsedArgs& args, QString* error);
// sign --key PRIVATE FILE...: writes FILE.sig beside each file.
int runSign(const ParsedArgs& args, QString* error);
// verify --key KEY FILE...: checks FILE.sig of each file; fails at the first that does not verify.
int runVerify(const ParsedArgs& args, QString* error);

} // namespace release
