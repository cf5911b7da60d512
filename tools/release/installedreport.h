// What an installation would download to reach a checked version.
#pragma once

#include <QString>
#include <QStringList>

namespace release {

struct Manifest;

struct DownloadEstimate {
    int wholeFiles = 0;
    int patches = 0;
    qint64 bytes = 0;
    QStringList lines; // "patch Frameworks/x.dylib (1234 bytes)", in manifest order
};

// Decides file by file, as the updater's client step does, what the installation whose
// Contents directory is `installed` would download: nothing for a file that already has its
// new content, a patch whose source hash matches the installed file, else the whole file.
bool estimateDownloads(const Manifest& manifest, const QString& installed,
                       DownloadEstimate* estimate, QString* error);

} // namespace release
