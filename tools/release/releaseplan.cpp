// Maps build trees onto manifest sections, patch sources and deletions.
#include "releaseplan.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

#include "releaseinputs.h"

namespace release {
namespace {

const QString kShared = QStringLiteral("SharedSupport/");

bool under(const QString& path, const QString& dir)
{
    return path == dir || path.startsWith(dir + '/');
}

// The staged updater of step one needs its own bundle, its translations, and what it links.
bool neededByUpdater(const QString& path, const ReleaseDescription& description)
{
    if (under(path, "SharedSupport/update.app"))
        return true;
    const QFileInfo info(path);
    if (info.path() == QLatin1String("SharedSupport/translations") &&
        info.fileName().startsWith("update_") && info.fileName().endsWith(".qm"))
        return true;
    for (const QString& dir : description.updaterPaths) {
        if (under(path, dir))
            return true;
    }
    return false;
}

FilePlan planFile(const BundleFile& file, const ReleaseInputs& inputs)
{
    FilePlan plan;
    plan.path = file.path;
    plan.absPath = file.absPath;
    plan.installed = inputs.newBuild.digests.value(file.path);
    const bool shared = file.path.startsWith(kShared);
    plan.section = shared ? QString(kCommonSection) : inputs.description.sectionFor(file.path);
    plan.name = shared ? file.path.mid(kShared.size()) : file.path;
    plan.key = plan.name + QStringLiteral("._lzma2_");
    plan.forUpdater = neededByUpdater(file.path, inputs.description);
    return plan;
}

// One patch per distinct old content of the file; none from or to an empty file, which the
// patch applier cannot map.
void planPatches(FilePlan* file, const QVector<BuildTree>& olds)
{
    for (const BuildTree& old : olds) {
        const FileDigest source = old.digests.value(file->path);
        if (source.sha512 == file->installed.sha512)
            file->unchangedSince.append(old.version);
        if (source.size <= 0 || file->installed.size == 0 ||
            source.sha512 == file->installed.sha512)
            continue;
        auto same =
            std::find_if(file->patches.begin(), file->patches.end(),
                         [&](const PatchPlan& p) { return p.source.sha512 == source.sha512; });
        if (same != file->patches.end()) {
            same->fromVersions.append(old.version);
            continue;
        }
        PatchPlan patch;
        patch.key = file->name + '.' + source.sha512.left(16) + QStringLiteral("._patch_");
        patch.sourcePath = QDir::cleanPath(old.tree.root + '/' + file->path);
        patch.source = source;
        patch.fromVersions = {old.version};
        file->patches.append(patch);
    }
}

// Files and directories of an old build that the new one lacks; a directory that vanishes
// whole is one recursive deletion.
void planDeletions(const BuildTree& old, const BuildTree& now, QMap<QString, bool>* deletions)
{
    auto vanished = [&](const QString& path) {
        return !now.tree.filePaths.contains(path) && !now.tree.dirs.contains(path);
    };
    auto parentKept = [&](const QString& path) {
        const QString parent = QFileInfo(path).path();
        return parent == QLatin1String(".") || !vanished(parent);
    };
    for (const QString& dir : old.tree.dirs) {
        if (vanished(dir) && parentKept(dir))
            deletions->insert(dir, true);
    }
    for (const QString& path : old.tree.filePaths) {
        if (vanished(path) && parentKept(path) && !deletions->value(path))
            deletions->insert(path, false);
    }
}

QString kindConflict(const BuildTree& old, const BuildTree& now)
{
    for (const QString& path : old.tree.filePaths) {
        if (now.tree.dirs.contains(path))
            return QStringLiteral("%1 is a file in version %2 and a directory in the new build")
                .arg(path)
                .arg(old.version);
    }
    for (const QString& dir : old.tree.dirs) {
        if (now.tree.filePaths.contains(dir))
            return QStringLiteral("%1 is a directory in version %2 and a file in the new build")
                .arg(dir)
                .arg(old.version);
    }
    return QString();
}

// Names that only a case-sensitive file system tells apart, which the client's is not.
QString caseCollision(const QVector<FilePlan>& files)
{
    QHash<QString, QString> seen;
    for (const FilePlan& file : files) {
        const QString folded = file.path.toCaseFolded();
        if (seen.contains(folded))
            return QStringLiteral("%1 and %2 differ only in case")
                .arg(seen.value(folded), file.path);
        seen.insert(folded, file.path);
    }
    return QString();
}

// A server name that is also the directory of another server name cannot be published.
QString serverCollision(const QVector<FilePlan>& files)
{
    QSet<QString> names, dirs;
    for (const FilePlan& file : files) {
        QStringList keys = {file.key};
        for (const PatchPlan& patch : file.patches)
            keys.append(patch.key);
        for (const QString& key : keys) {
            const QString name = file.section + '/' + key;
            names.insert(name);
            for (int slash = name.indexOf('/'); slash > 0; slash = name.indexOf('/', slash + 1))
                dirs.insert(name.left(slash));
        }
    }
    for (const QString& name : names) {
        if (dirs.contains(name))
            return QStringLiteral("the server name %1 is also a directory of another").arg(name);
    }
    return QString();
}

bool addDescribedDeletions(const ReleaseInputs& inputs, ReleasePlan* plan, QString* error)
{
    const BundleTree& now = inputs.newBuild.tree;
    const QMap<QString, bool>& extra = inputs.description.deletions;
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (now.filePaths.contains(it.key()) || now.dirs.contains(it.key()))
            return *error =
                       QStringLiteral("[delete] %1: the new build has this path").arg(it.key()),
                   false;
        plan->deletions.insert(it.key(), it.value() || plan->deletions.value(it.key()));
    }
    return true;
}

} // namespace

bool planRelease(const ReleaseInputs& inputs, ReleasePlan* plan, QString* error)
{
    plan->version = inputs.version;
    plan->display = inputs.display;
    for (const BuildTree& old : inputs.oldBuilds) {
        *error = kindConflict(old, inputs.newBuild);
        if (!error->isEmpty())
            return false;
        planDeletions(old, inputs.newBuild, &plan->deletions);
    }
    for (const BundleFile& file : inputs.newBuild.tree.files) {
        plan->files.append(planFile(file, inputs));
        planPatches(&plan->files.last(), inputs.oldBuilds);
    }
    *error = caseCollision(plan->files);
    if (error->isEmpty())
        *error = serverCollision(plan->files);
    if (!error->isEmpty())
        return false;
    plan->preInstall = inputs.description.preInstall;
    plan->postInstall = inputs.description.postInstall;
    return addDescribedDeletions(inputs, plan, error);
}

} // namespace release
