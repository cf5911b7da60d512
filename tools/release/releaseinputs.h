// Everything a build starts from, read and checked before anything is written.
#pragma once

#include <QHash>
#include <QString>
#include <QVector>

#include "bundletree.h"
#include "filedigest.h"
#include "releasedescription.h"

namespace release {

struct ParsedArgs;

struct BuildTree {
    int version = 0; // 0 for the new build
    BundleTree tree;
    QHash<QString, FileDigest> digests; // by path
};

struct ReleaseInputs {
    int version = 0;
    QString display;
    QString keyPath;
    QString serverDir;
    BuildTree newBuild;
    QVector<BuildTree> oldBuilds; // in the order given
    ReleaseDescription description;
};

// Parses the build command's arguments into `inputs`: the version, the trees (scanned and
// hashed on every core) and the release description. Every refusal of a bad input happens
// here, with a one-line reason; `usage` tells a command-line mistake from a bad input.
bool readReleaseInputs(const ParsedArgs& args, ReleaseInputs* inputs, QString* error, bool* usage);

// A positive version number as the updater puts it into download paths, or 0.
int parseVersionNumber(const QString& text);

} // namespace release
