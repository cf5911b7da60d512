// Mirrors the updater's choice between nothing, a patch and the whole file.
#include "installedreport.h"

#include <QDir>
#include <QFileInfo>
#include <QVector>

#include "filedigest.h"
#include "manifestreader.h"
#include "parallel.h"
#include "releaseplan.h"

namespace release {
namespace {

// Uses the key when the file has no name. Files of the common section live below SharedSupport/,
// so "x.dylib" there maps to "SharedSupport/x.dylib".
QString installPath(const ManifestFile& file)
{
    const QString name = file.name.isEmpty() ? file.key : file.name;
    return file.section == QLatin1String(kCommonSection) ? "SharedSupport/" + name : name;
}

// Hashes of the installed files the manifest names; empty where a file is missing.
bool installedDigests(const Manifest& manifest, const QString& root, QVector<FileDigest>* digests,
                      QString* error)
{
    // Each worker writes only its own slot, so the vector is sized before the parallel run. A
    // missing file keeps the default size -1.
    digests->resize(manifest.files.size());
    return runParallel(
        "hashing the installation", manifest.files.size(),
        [&](int i, QString* e) {
            const QString path = QDir(root).filePath(installPath(manifest.files[i]));
            // A path that is not a regular file counts as success with an empty digest, marking
            // the file as missing, not as an error.
            return !QFileInfo(path).isFile() || digestFile(path, &(*digests)[i], e);
        },
        error);
}

// The first patch for this section and target whose source hash equals the installed file's hash
// wins.
const ManifestPatch* matchingPatch(const Manifest& manifest, const ManifestFile& file,
                                   const FileDigest& local)
{
    for (const ManifestPatch& patch : manifest.patches) {
        if (patch.section == file.section && patch.target == file.name &&
            patch.source.sha512 == local.sha512)
            return &patch;
    }
    return nullptr;
}

} // namespace

bool estimateDownloads(const Manifest& manifest, const QString& installed,
                       DownloadEstimate* estimate, QString* error)
{
    // Totals and lines are added to whatever `*estimate` already holds; nothing is reset here.
    if (!QFileInfo(installed).isDir())
        return *error = QStringLiteral("%1 is not a directory").arg(installed), false;
    QVector<FileDigest> digests;
    if (!installedDigests(manifest, installed, &digests, error))
        return false;
    for (int i = 0; i < manifest.files.size(); ++i) {
        const ManifestFile& file = manifest.files[i];
        const FileDigest& local = digests[i];
        const QString& wanted = file.twoFields ? file.server.sha512 : file.installed.sha512;
        // A file present with the wanted hash needs nothing. For two-field entries the wanted hash
        // is the server one.
        if (local.size >= 0 && local.sha512 == wanted)
            continue;
        // A patch is considered only for a file that exists and has a full entry. For example, a
        // matching patch of 1200 bytes against a 50000-byte server file adds 1200 bytes and counts
        // one patch.
        const ManifestPatch* patch =
            local.size >= 0 && !file.twoFields ? matchingPatch(manifest, file, local) : nullptr;
        const qint64 bytes = patch ? patch->patch.size : file.server.size;
        estimate->bytes += bytes;
        (patch ? estimate->patches : estimate->wholeFiles)++;
        estimate->lines.append(QStringLiteral("%1 %2 (%3 bytes)")
                                   .arg(patch ? "patch" : "whole", installPath(file))
                                   .arg(bytes));
    }
    return true;
}

} // namespace release
