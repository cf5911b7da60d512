// What a release publishes: one container per new file, patches from old versions, deletions
// and commands, before any byte of it is made.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVector>

#include "filedigest.h"

namespace release {

struct ReleaseInputs;

// The section every file below SharedSupport/ belongs to.
inline constexpr char kCommonSection[] = "common_client";

struct PatchPlan {
    QString key;        // server name within the section, ends in "_patch_"
    QString sourcePath; // an old file of the source content
    FileDigest source;
    QList<int> fromVersions;
    FileDigest patch;  // filled when made
    bool kept = false; // small enough to publish
};

struct FilePlan {
    QString path; // below Contents
    QString section;
    QString name;    // below the section: the installed name the manifest names
    QString key;     // server name of the container within the section
    QString absPath; // the new file on this machine
    FileDigest installed;
    FileDigest container; // filled when made
    QVector<PatchPlan> patches;
    QList<int> unchangedSince; // old versions that have this very content
    bool forUpdater = false;   // listed in the updater manifest too
};

struct ReleasePlan {
    int version = 0;
    QString display;
    QVector<FilePlan> files;       // sorted by path
    QMap<QString, bool> deletions; // path below Contents -> recursive
    QMap<QString, QVariant> preInstall, postInstall;
};

// Lays out the release. Refuses layouts the updater cannot carry out: a path that is a file in
// one build and a directory in another, names that differ only in case, server names that
// collide, and release deletions of paths the new build has.
bool planRelease(const ReleaseInputs& inputs, ReleasePlan* plan, QString* error);

} // namespace release
