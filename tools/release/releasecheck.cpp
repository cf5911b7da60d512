// Unpacks, verifies and re-derives every file of a version directory, on every core.
#include "releasecheck.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include "enginecalls.h"
#include "fileio.h"
#include "manifestformat.h"
#include "parallel.h"
#include "releaseartifacts.h"
#include "rsakey.h"

namespace release {
namespace {

// Unpacks the manifest into `scratch`, verifies the signature over those unpacked bytes, and only
// then parses it; only the first parse problem is reported.
bool loadManifest(const QString& versionDir, const QString& name, const RsaKey& key,
                  const QString& scratch, Manifest* manifest, QString* error)
{
    const QString plain = scratch + '/' + name;
    QByteArray text, signature;
    if (!unpackFile(versionDir + '/' + name + kPackedSuffix, plain, error) ||
        !readWholeFile(plain, &text, error) ||
        !readWholeFile(versionDir + '/' + name + kSignatureSuffix, &signature, error))
        return false;
    if (!key.verify(text, signature))
        return *error =
                   QStringLiteral("the signature of %1 does not verify with this key").arg(name),
               false;
    QStringList problems;
    if (!readManifest(plain, manifest, &problems))
        return *error = QStringLiteral("%1: %2").arg(name, problems.first()), false;
    return true;
}

// A mismatch in either size or SHA-512 fails. `what` only labels the error message.
bool expectDigest(const QString& path, const FileDigest& expected, const QString& what,
                  QString* error)
{
    FileDigest actual;
    if (!digestFile(path, &actual, error))
        return false;
    if (actual.size != expected.size || actual.sha512 != expected.sha512)
        return *error = QStringLiteral("%1 %2 has another hash or size than its manifest line")
                            .arg(what, path),
               false;
    return true;
}

// Exactly one of `file` and `patch` is set. `manifest` is needed for a patch job, to look up the
// target's installed digest.
struct CheckJob {
    const Manifest* manifest;
    const ManifestFile* file;
    const ManifestPatch* patch;
};

bool checkFile(const QString& versionDir, const ManifestFile& file, const QString& scratch,
               QString* error)
{
    const QString path = serverPath(versionDir, file.section, file.key);
    if (!expectDigest(path, file.server, "server file", error))
        return false;
    // Only 5-field lines whose key ends in "_lzma2_" are unpacked and checked against the
    // installed digest; any other line is checked by its server hash only.
    if (file.twoFields || !file.key.endsWith(QStringLiteral("_lzma2_")))
        return true;
    const bool ok = unpackFile(path, scratch, error) &&
                    expectDigest(scratch, file.installed, "unpacked", error);
    // The scratch file is removed whatever the result, so per-job files do not pile up in the
    // temporary directory.
    QFile::remove(scratch);
    return ok;
}

bool checkPatch(const QString& versionDir, const Manifest& manifest, const ManifestPatch& patch,
                const QHash<QString, QString>& sources, const QString& scratch, bool* applied,
                QString* error)
{
    const QString path = serverPath(versionDir, patch.section, patch.key);
    if (!expectDigest(path, patch.patch, "patch", error))
        return false;
    *applied = sources.contains(patch.source.sha512);
    if (!*applied)
        return true;
    // fileNamed cannot be null here, because readManifest reports a patch without a target and
    // loadManifest would then have failed.
    const FileDigest target = manifest.fileNamed(patch.section, patch.target)->installed;
    const bool ok = applyPatch(sources.value(patch.source.sha512), path, scratch, error) &&
                    expectDigest(scratch, target, "patched", error);
    QFile::remove(scratch);
    return ok;
}

// A line found in both manifests is checked once; lines that disagree are each checked.
QVector<CheckJob> jobsOf(const CheckSummary& summary, QSet<QString>* named)
{
    QVector<CheckJob> jobs;
    QSet<QString> lines;
    // The key is path plus hash: the same line in both manifests gives one job, while the same
    // path with two hashes gives two jobs. Every path goes into `named` either way.
    auto add = [&](const CheckJob& job, const QString& name, const QString& hash) {
        if (!lines.contains(name + ' ' + hash))
            jobs.append(job);
        lines.insert(name + ' ' + hash);
        named->insert(name);
    };
    for (const Manifest* manifest : {&summary.client, &summary.updater}) {
        for (const ManifestFile& file : manifest->files)
            add({manifest, &file, nullptr}, file.section + '/' + file.key, file.server.sha512);
        for (const ManifestPatch& patch : manifest->patches)
            add({manifest, nullptr, &patch}, patch.section + '/' + patch.key, patch.patch.sha512);
    }
    return jobs;
}

// `named` is taken by value, so adding the manifests' own packed and .sig files here does not
// change the count the caller makes afterwards.
bool checkNothingElse(const QString& versionDir, QSet<QString> named, QString* error)
{
    for (const QString& name : manifestNames())
        named << name + kPackedSuffix << name + kSignatureSuffix;
    // The path is made absolute so that relativeFilePath gives "section/key", the same form as the
    // entries in `named`. Hidden and system files are listed too, so stray dotfiles are also
    // reported.
    const QDir base(QFileInfo(versionDir).absoluteFilePath());
    QDirIterator it(base.path(), QDir::Files | QDir::System | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = base.relativeFilePath(it.next());
        if (!named.contains(relative))
            return *error = QStringLiteral("%1 is named by neither manifest").arg(relative), false;
    }
    return true;
}

} // namespace

bool checkRelease(const QString& versionDir, const RsaKey& key,
                  const QHash<QString, QString>& sources, CheckSummary* summary, QString* error)
{
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return *error = QStringLiteral("cannot create a temporary directory"), false;
    if (!loadManifest(versionDir, kClientManifest, key, scratch.path(), &summary->client, error) ||
        !loadManifest(versionDir, kUpdaterManifest, key, scratch.path(), &summary->updater, error))
        return false;
    QSet<QString> named;
    const QVector<CheckJob> jobs = jobsOf(*summary, &named);
    QVector<char> applied(jobs.size(), 0);
    const bool ok = runParallel(
        "checking", jobs.size(),
        [&](int i, QString* e) {
            // Each job has its own scratch file, named by its index, so parallel unpacks and
            // patches never share a path.
            const QString out = scratch.filePath(QString::number(i));
            const CheckJob& job = jobs[i];
            if (job.file)
                return checkFile(versionDir, *job.file, out, e);
            bool done = false;
            const bool fine =
                checkPatch(versionDir, *job.manifest, *job.patch, sources, out, &done, e);
            // Each job writes only its own element of `applied`.
            applied[i] = done;
            return fine;
        },
        error);
    if (!ok || !checkNothingElse(versionDir, named, error))
        return false;
    // serverFiles counts the distinct paths the two manifests name, without the manifests' own
    // packed and .sig files.
    summary->serverFiles = named.size();
    for (int i = 0; i < jobs.size(); ++i) {
        if (jobs[i].patch)
            (applied[i] ? summary->patchesApplied : summary->patchesUnapplied)++;
    }
    return true;
}

} // namespace release
