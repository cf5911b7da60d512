// The versions command: the version service's answer as a static file.
#pragma once

#include <QString>

namespace release {

struct ParsedArgs;

// versions --out FILE [--license N] CHANNEL=NUMBER:DISPLAY...: writes a serialized Versions
// message naming each channel's version.
int runVersions(const ParsedArgs& args, QString* error);

} // namespace release
