// The inspect command: a readable summary of a manifest.
#pragma once

#include <QString>

namespace release {

struct ParsedArgs;

// inspect MANIFEST: prints sections, files, patches, deletions and commands of a manifest,
// packed (NAME._lzma2_) or plain, and every line the updater would misread.
int runInspect(const ParsedArgs& args, QString* error);

} // namespace release
