// The delta patch engine's file operations, with failures as one-line reasons.
#pragma once

#include <QString>

namespace release {

// Packs `in` into the container `out`, in the executable-aware form where the engine finds it
// worth keeping.
bool packFile(const QString& in, const QString& out, QString* error);
// Unpacks the container `in` into `out`, checking its checksum.
bool unpackFile(const QString& in, const QString& out, QString* error);
// Writes the ensemble patch from `oldPath` to `newPath` into `out`; the engine applies it in
// memory and compares the result before it is written.
bool makePatch(const QString& oldPath, const QString& newPath, const QString& out, QString* error);
// Applies the ensemble patch to `oldPath`, writing `out`.
bool applyPatch(const QString& oldPath, const QString& patch, const QString& out, QString* error);

} // namespace release
