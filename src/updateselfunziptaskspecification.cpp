// Staging the new updater.
#include "updateselfunziptaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadfiletaskspecification.h"
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "patchfallback.h"
#include "safereplace.h"
#include "updateinidata.h"
#include "worklists.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Owner read, write and execute, group and others read and execute; set on the staged updater
// executable and on every staged .dylib.
const int kExecutableMode = 0755;
const char kStagedBundle[] = "SharedSupport/update.app/";

} // namespace

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(
    const QList<ReplaceData> *replacements, Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight)
    , m_Replacements(replacements)
    , m_Config(config)
{
}

// Starts with no fetch pending and with the patches that an earlier run in this temporary
// directory recorded as failed, so their whole files are unpacked instead.
void UpdateSelfUnzipTaskSpecification::execute()
{
    m_Fetching = false;
    m_FailedPatches = PatchFallback::remembered(m_Config->m_TempDir);
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    // m_Checking false makes subtasksDone queue the checks after this round; the map is cleared
    // because its keys pointed at subtasks that were already deleted.
    m_Checking = false;
    m_PatchTasks.clear();
    for (int i = 0; i < m_Replacements->size(); ++i)
        addStagingTasks(i);
    startSubTasks();
}

bool UpdateSelfUnzipTaskSpecification::usesPatch(const ReplaceData &replace) const
{
    return !replace.patchName.isEmpty() && !m_FailedPatches.contains(replace.patchName);
}

bool UpdateSelfUnzipTaskSpecification::startChecks()
{
    // Two subtasks run at a time, so a check queued with its file's unpack could start while
    // that unpack still runs: every check waits for all files.
    m_Checking = true;
    const QString temp = m_Config->m_TempDir;
    for (int i = 0; i < m_Replacements->size(); ++i) {
        const ReplaceData &replace = m_Replacements->at(i);
        if (replace.sha512.isEmpty())
            continue;
        auto *check = new CheckSignatureTaskSpecification(temp + "/" + replace.installPath(),
                                                          replace.sha512, true, this, 0.2);
        // Checks of patched results are mapped to their entries, so fallBack treats a hash
        // mismatch there like a patch that failed to apply.
        if (usesPatch(replace))
            m_PatchTasks.insert(check, i);
        addSubTask(check);
    }
    // No entry had a hash, so subtasksDone goes straight on to finishing.
    if (m_PendingTasks.isEmpty())
        return false;
    startSubTasks();
    return true;
}

void UpdateSelfUnzipTaskSpecification::addStagingTasks(int index)
{
    const ReplaceData &replace = m_Replacements->at(index);
    const QString temp = m_Config->m_TempDir, path = replace.installPath();
    const QString downloaded = temp + "/" + replace.name, staged = temp + "/" + path;
    // A patch that failed was replaced by its whole file, in the downloads or by fallBack().
    const bool hasPatch = usesPatch(replace);
    qDebug() << "Extracting updater file" << replace.name << path << hasPatch;
    const QString stagedDir = QFileInfo(staged).absolutePath();
    if (!QFileInfo::exists(stagedDir))
        QDir().mkpath(stagedDir);
    if (replace.installName.isEmpty()) {
        // Installed as downloaded; only the shared section's files lie elsewhere than staged.
        if (staged != downloaded) {
            auto *copy = new FileCopyTaskSpecification(nullptr, downloaded, staged, this, 0.8);
            copy->setMayReplace(true);
            addSubTask(copy);
        }
    } else if (hasPatch) {
        emit message(QString("Patching %1").arg(path));
        // Only reads the installed file; writes the patched result to staged and is mapped to its
        // entry so that a failure can fall back.
        auto *patch = new FileTaskSpecification_patch(nullptr, m_Config->m_InstallDir + "/" + path,
                                                      temp + "/" + replace.patchName, staged, this, 0.8);
        m_PatchTasks.insert(patch, index);
        addSubTask(patch);
    } else if (QFileInfo(replace.name).suffix() == QLatin1String("_lzma2_")) {
        addSubTask(new FileUnpackTaskSpecification_lzma2(nullptr, downloaded, staged, this, 0.8));
    } else {
        addSubTask(new FileUnpackTaskSpecification_zip(nullptr, downloaded, staged, this, 0.8));
    }
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    // A round of whole-file fetches ended; when all arrived, staging is rebuilt without those
    // patches. After a failed fetch the state is not finished, so no checks start below.
    if (m_Fetching) {
        m_Fetching = false;
        if (subTasksState() == TASK_FINISHED) {
            deleteSubTasks();
            makeSubtasksAndStart();
            return;
        }
    } else if (fallBack()) {
        return;
    }
    // Checks run as a round of their own after a successful staging round; when it ends,
    // m_Checking is set and finishing follows.
    if (!m_Checking && subTasksState() == TASK_FINISHED && startChecks())
        return;
    // Each call stands before "&& ok", so every finishing step runs even after an earlier one
    // failed.
    bool ok = finishStagedFiles();
    ok = linkShared("Frameworks") && ok;
    ok = linkShared("Plugins") && ok;
    // A missing state file fails the task before any translation is copied.
    if (!writeStateFile()) {
        setFailed();
        return;
    }
    copyTranslations();
    // A finishing failure fails the task here only when all subtasks finished; otherwise the base
    // class's subtasksDone runs.
    if (!ok && subTasksState() == TASK_FINISHED)
        setFailed();
    else
        ComposedTaskSpecification::subtasksDone();
}

bool UpdateSelfUnzipTaskSpecification::fallBack()
{
    if (!m_Network || subTasksState() != TASK_FAILED || m_CancelRequested)
        return false;
    QList<int> failed;
    for (const TaskSpecification *task : qAsConst(m_SubTasks)) {
        if (task->taskState() != TASK_FAILED)
            continue;
        // Any failed task that is neither a patch nor a check of a patched result, or whose entry
        // lacks a whole hash, rules out the fallback.
        const int index = m_PatchTasks.value(task, -1);
        if (index < 0 || m_Replacements->at(index).wholeSha512.isEmpty())
            return false;
        failed << index;
    }
    if (failed.isEmpty())
        return false;
    // Deleted before the map is cleared, since its keys point at them; the new round holds only
    // downloads.
    deleteSubTasks();
    m_PatchTasks.clear();
    for (int index : qAsConst(failed)) {
        const ReplaceData &replace = m_Replacements->at(index);
        emit message(PatchFallback::message(replace.name));
        // The set steers this session's next staging round; the record on disk lets a later
        // execute skip the patch too, and failing to write it only warns.
        m_FailedPatches.insert(replace.patchName);
        if (!PatchFallback::remember(m_Config->m_TempDir, replace.patchName))
            qWarning() << "Could not record the failed patch" << replace.patchName;
        // The whole file lands at temp/name, the path addStagingTasks unpacks from, so its
        // directory must exist first.
        const QString downloaded = m_Config->m_TempDir + "/" + replace.name;
        QDir().mkpath(QFileInfo(downloaded).path());
        addSubTask(new DownloadFileTaskSpecification(replace.whole(), m_Network, m_Config, this, 0.1));
    }
    m_Fetching = true;
    startSubTasks();
    return true;
}

bool UpdateSelfUnzipTaskSpecification::finishStagedFiles()
{
    const QString temp = m_Config->m_TempDir;
    bool ok = true;
    for (const ReplaceData &replace : *m_Replacements) {
        const QString path = replace.installPath(), staged = temp + "/" + path;
        // Example: ".../MacOS/update" and "x.dylib" get 0755; a failure is reported and the loop
        // goes on to the rest.
        if (path.endsWith("/MacOS/update") || path.endsWith(".dylib")) {
            qDebug() << "chmod +x" << staged;
            if (!SafeReplace::setMode(staged, kExecutableMode)) {
                emit message(QString("Could not make '%1' executable").arg(staged));
                ok = false;
            }
        }
        // The staged bundle must not carry the downloaded containers it was made from.
        if (!replace.installName.isEmpty() && replace.name.startsWith(kStagedBundle))
            QFile::remove(temp + "/" + replace.name);
    }
    return ok;
}

bool UpdateSelfUnzipTaskSpecification::linkShared(const QString &name)
{
    const QString target = m_Config->m_TempDir + "/" + name;
    const QString link = m_Config->m_TempDir + "/" + kStagedBundle + "Contents/" + name;
    // Makes temp/SharedSupport/update.app/Contents/<name> point at temp/<name>; QFile::link fails
    // when that path already exists.
    bool ok = QFile::link(target, link);
    qDebug() << "Create symlink" << target << link << ok;
    // A continued session finds its own link already there.
    ok = ok || QFileInfo(link).symLinkTarget() == QFileInfo(target).absoluteFilePath();
    if (!ok)
        emit message(QString("Could not link '%1' to '%2'").arg(link, target));
    return ok;
}

bool UpdateSelfUnzipTaskSpecification::writeStateFile()
{
    if (UpdateIniData::modifyTempIni(m_Config->m_TempDir + "/SharedSupport"))
        return true;
    qDebug() << "Failed to write temp update.ini";
    emit error("Failed to write temp update.ini. The updater does not seem to have the required "
               "write permissions.");
    return false;
}

void UpdateSelfUnzipTaskSpecification::copyTranslations()
{
    const QDir source(updaterDir() + "/translations");
    const QString target = m_Config->m_TempDir + "/SharedSupport/translations";
    if (!QFileInfo::exists(target))
        QDir().mkdir(target);
    for (const QString &name : source.entryList({"update_*.qm"}, QDir::Files, QDir::NoSort)) {
        const QString from = source.filePath(name), to = target + "/" + name;
        qDebug() << "Copying qm file" << from << to;
        // Files already there are kept, as in a continued session; copy failures never fail the
        // task.
        if (!QFileInfo::exists(to))
            QFile::copy(from, to);
    }
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    deleteSubTasks();
    TaskSpecification::reset();
}
