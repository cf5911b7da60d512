// Reads a manifest the way the updater does and checks that every line is well formed.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include "filedigest.h"

namespace release {

struct ManifestFile {
    QString section, key;
    FileDigest server;    // the file named by the key
    FileDigest installed; // empty sha512 and size -1 for a 2-field line
    QString name;         // installed name; empty for a 2-field line
    bool twoFields = false;
};

struct ManifestPatch {
    QString section, key;
    FileDigest patch, source;
    QString target;
};

struct Manifest {
    QString version, display; // from the general part; may be empty
    QVector<ManifestFile> files;
    QVector<ManifestPatch> patches;
    QMap<QString, int> deletions;                       // path -> value
    QMap<QString, QStringList> preInstall, postInstall; // command -> value list

    // The file entry of `section` installed as `name`, or null.
    const ManifestFile* fileNamed(const QString& section, const QString& name) const;
};

// Reads the unpacked manifest at `path`. Every line that the updater would skip, refuse or
// misread is added to `problems` as one line naming the section and key.
bool readManifest(const QString& path, Manifest* manifest, QStringList* problems);

} // namespace release
