// Writes, signs and packs the two manifests of a release.
#pragma once

#include <QString>

namespace release {

class RsaKey;
struct ReleasePlan;

// Writes the client manifest (every file, kept patch, deletion and command) and the updater
// manifest (what the staged updater needs, no deletions or commands) with QSettings into
// `scratchDir`, signs each, and puts NAME._lzma2_ and NAME.sig into `stageDir`.
bool writeManifests(const ReleasePlan& plan, const RsaKey& key, const QString& stageDir,
                    const QString& scratchDir, QString* error);

} // namespace release
