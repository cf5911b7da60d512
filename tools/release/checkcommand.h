// The check command: verifies a published version directory.
#pragma once

#include <QString>

namespace release {

struct ParsedArgs;

// check --key KEY SERVERDIR/N [--installed CONTENTS]...: verifies the version directory and,
// for each installation given, reports what it would download.
int runCheck(const ParsedArgs& args, QString* error);

} // namespace release
