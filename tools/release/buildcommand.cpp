// Reads and checks the inputs, makes everything in a hidden directory beside the target,
// checks it and renames it into place.
#include "buildcommand.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include "commandline.h"
#include "manifestwriter.h"
#include "publishedkey.h"
#include "releaseartifacts.h"
#include "releasecheck.h"
#include "releaseinputs.h"
#include "releaseplan.h"
#include "rsakey.h"
#include "signing.h"
#include "summarytable.h"

namespace release {
namespace {

// Every file of every build by content, so that the check can apply each patch.
QHash<QString, QString> sourcesOf(const ReleaseInputs& inputs)
{
    // Entries are keyed by SHA-512 digest. Identical files in several old builds share one entry,
    // and the path inserted last is kept.
    QHash<QString, QString> sources;
    for (const BuildTree& old : inputs.oldBuilds) {
        for (const BundleFile& file : old.tree.files)
            sources.insert(old.digests.value(file.path).sha512, file.absPath);
    }
    return sources;
}

bool makeAndCheck(const ReleaseInputs& inputs, const RsaKey& key, ReleasePlan* plan,
                  const QString& stageDir, QString* error)
{
    // scratch is deleted when this function returns, however it ends; writeManifests receives its
    // path.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return *error = QStringLiteral("cannot create a temporary directory"), false;
    // writeManifests runs only after makeArtifacts has succeeded, and checkRelease only after both
    // have.
    if (!makeArtifacts(plan, stageDir, error) ||
        !writeManifests(*plan, key, stageDir, scratch.path(), error))
        return false;
    CheckSummary summary;
    if (!checkRelease(stageDir, key, sourcesOf(inputs), &summary, error))
        return *error = QStringLiteral("the new release fails its check: %1").arg(*error), false;
    return true;
}

// Published trees are read by the web server's user too.
bool publish(QTemporaryDir* stage, const QString& target, QString* error)
{
    // Sets mode 0755 on the stage directory before it appears under its final name.
    QFile::setPermissions(stage->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                             QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                             QFile::ExeOther);
    if (!QDir().rename(stage->path(), target))
        return *error = QStringLiteral("cannot rename the finished release to %1").arg(target),
               false;
    // Auto-removal is turned off only after a successful rename. Otherwise the QTemporaryDir
    // destructor deletes the partial tree.
    stage->setAutoRemove(false);
    return true;
}

QList<int> oldVersions(const ReleaseInputs& inputs)
{
    QList<int> versions;
    for (const BuildTree& old : inputs.oldBuilds)
        versions.append(old.version);
    return versions;
}

} // namespace

int runBuild(const ParsedArgs& args, QString* error)
{
    QElapsedTimer timer;
    timer.start();
    ReleaseInputs inputs;
    bool usage = false;
    if (!readReleaseInputs(args, &inputs, error, &usage))
        return usage ? 2 : 1;
    const std::unique_ptr<RsaKey> key = loadPrivateKey(inputs.keyPath, error);
    ReleasePlan plan;
    // These are short-circuited in order: a missing key skips the published-key comparison, and a
    // mismatch skips planning.
    if (!key || !matchesPublishedKey(inputs.serverDir, *key, error) ||
        !planRelease(inputs, &plan, error))
        return 1;
    const QString target = QDir(inputs.serverDir).filePath(QString::number(inputs.version));
    if (!QDir().mkpath(inputs.serverDir))
        return *error = QStringLiteral("cannot create %1").arg(inputs.serverDir), 1;
    // The stage is created inside serverDir itself (for example ".7.partial-XXXXXX" for version
    // 7), so the final rename stays within one directory and the leading dot hides it meanwhile.
    QTemporaryDir stage(
        QDir(inputs.serverDir).filePath(QStringLiteral(".%1.partial-XXXXXX").arg(inputs.version)));
    if (!stage.isValid())
        return *error = QStringLiteral("cannot create a directory in %1").arg(inputs.serverDir), 1;
    if (!makeAndCheck(inputs, *key, &plan, stage.path(), error) || !publish(&stage, target, error))
        return 1;
    QTextStream out(stdout);
    // The elapsed time covers everything from reading the inputs to publishing.
    out << "release " << inputs.version << " (" << inputs.display << ") published in " << target
        << "\n\n"
        << summaryTable(plan, oldVersions(inputs), timer.elapsed());
    return 0;
}

} // namespace release
