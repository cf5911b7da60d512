// One job per container and per patch, so that one large file does not hold up the rest.
#include "releaseartifacts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "enginecalls.h"
#include "parallel.h"
#include "releaseplan.h"

namespace release {
namespace {

// The pointers point into the plan's vectors, which must not change size while the jobs run.
struct ArtifactJob {
    FilePlan* file;
    PatchPlan* patch; // null for the container
};

bool runJob(const ArtifactJob& job, const QString& stageDir, QString* error)
{
    FilePlan& file = *job.file;
    const QString out = serverPath(stageDir, file.section, job.patch ? job.patch->key : file.key);
    // mkpath also succeeds when another job has already made the same directory.
    if (!QDir().mkpath(QFileInfo(out).path()))
        return *error = QStringLiteral("cannot create %1").arg(QFileInfo(out).path()), false;
    const bool made = job.patch ? makePatch(job.patch->sourcePath, file.absPath, out, error)
                                : packFile(file.absPath, out, error);
    // Each job writes only its own digest field, the container's or one patch's, so no two jobs
    // write the same memory.
    return made && digestFile(out, job.patch ? &job.patch->patch : &file.container, error);
}

// Larger files first, so that the last job to finish is a short one.
QVector<ArtifactJob> jobsOf(ReleasePlan* plan)
{
    QVector<ArtifactJob> jobs;
    for (FilePlan& file : plan->files) {
        jobs.append({&file, nullptr});
        for (PatchPlan& patch : file.patches)
            jobs.append({&file, &patch});
    }
    // The stable sort orders by installed size, largest first, and keeps plan order on ties. A
    // file's container and its patches share a sort key, so they stay together.
    std::stable_sort(jobs.begin(), jobs.end(), [](const ArtifactJob& a, const ArtifactJob& b) {
        return a.file->installed.size > b.file->installed.size;
    });
    return jobs;
}

bool dropLargePatches(ReleasePlan* plan, const QString& stageDir, QString* error)
{
    for (FilePlan& file : plan->files) {
        for (PatchPlan& patch : file.patches) {
            // The test runs only after every job is done, because it needs both sizes. With an
            // 800-byte container, a 700-byte patch is kept (5600 <= 5600) and a 701-byte patch is
            // dropped.
            patch.kept = patch.patch.size * 8 <= file.container.size * 7;
            const QString path = serverPath(stageDir, file.section, patch.key);
            // A dropped patch's file is deleted, so the stage holds only what the manifest writer
            // names.
            if (!patch.kept && !QFile::remove(path))
                return *error = QStringLiteral("cannot remove %1").arg(path), false;
        }
    }
    return true;
}

} // namespace

QString serverPath(const QString& versionDir, const QString& section, const QString& key)
{
    return versionDir + '/' + section + '/' + key;
}

bool makeArtifacts(ReleasePlan* plan, const QString& stageDir, QString* error)
{
    const QVector<ArtifactJob> jobs = jobsOf(plan);
    const bool ok = runParallel(
        "packing and diffing", jobs.size(),
        [&](int i, QString* e) { return runJob(jobs[i], stageDir, e); }, error);
    return ok && dropLargePatches(plan, stageDir, error);
}

} // namespace release
