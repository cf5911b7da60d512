// The build command: a complete, signed and checked version directory from build trees.
#pragma once

#include <QString>

namespace release {

struct ParsedArgs;

// build --key PRIVATE --version N --display TEXT --new CONTENTS [--old N=CONTENTS]...
// [--release FILE] [--skip-links] --out SERVERDIR: writes SERVERDIR/N, renamed into place only
// after its own check has passed.
int runBuild(const ParsedArgs& args, QString* error);

} // namespace release
