// The files of one build of the client bundle's Contents directory.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

namespace release {

struct BundleFile {
    QString path;    // relative to the Contents directory, "/"-separated
    QString absPath; // where it lies on this machine
    qint64 size = 0;
};

struct BundleTree {
    QString root;
    QVector<BundleFile> files; // sorted by path
    QSet<QString> filePaths;
    QSet<QString> dirs; // every directory below the root, relative
};

// Lists the regular files below `root`. Symbolic links are refused (all of them named in the
// reason) unless `skipLinks`, when they are left out; so are special files, unreadable entries
// and names the manifest cannot express.
bool scanBundle(const QString& root, bool skipLinks, BundleTree* tree, QString* error);

// Why the manifest cannot hold `path` ("::", a comma, a backslash, a control character, or a
// blank at either end of a part), or an empty string when it can.
QString unsafeNameReason(const QString& path);

} // namespace release
