// Reading single lines of the product manifest into work-list records, refusing what is unsafe.
#pragma once

#include "worklists.h"

#include <QString>

namespace manifestline {

// True for a relative path whose "/"-separated segments are all non-empty, not "." or ".." and
// free of backslashes: a path that stays inside the directory it is joined to.
bool isSafeRelativePath(const QString &path);

// True for 128 hexadecimal digits of either case.
bool isSha512(const QString &text);

// A file entry of the given section: "H::S" or "H1::S1::H2::S2::N". False for another field
// count, a size that is not a decimal number below 2^63, a malformed hash, or an unsafe section,
// key or installed name. D and R are filled as the work lists take them.
bool parseFileEntry(const QString &section, const QString &key, const QString &value,
                    FileData *download, ReplaceData *replacement);

// A patch entry "PH::PS::SH::SS::T"; false for the same faults as parseFileEntry().
bool parsePatchEntry(const QString &section, const QString &key, const QString &value,
                     PatchData *patch);

} // namespace manifestline
