// One file of a client update.
#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadfiletaskspecification.h"
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "patchfallback.h"
#include "safereplace.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {

// Octal mode: read, write and execute for the owner, read and execute for group and others.
const int kExecutableMode = 0755;

} // namespace

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceData &replace,
                                                           Configuration *config,
                                                           RollbackDataList *listJournal,
                                                           QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_Replace(replace)
    , m_Config(config)
    , m_ListJournal(listJournal)
{
    // This file's journal is kept in the list's journal file, so its entries land in the file the
    // list takes over after a killed run.
    m_Journal.keepIn(listJournal->journalFile());
}

QString FileReplaceTaskSpecification::destinationOf(const ReplaceData &replace,
                                                   const Configuration *config)
{
    // QFileInfo joins the relative install path to the installation directory, e.g. "/opt/c" and
    // "lib/x.dylib" give "/opt/c/lib/x.dylib"; an absolute install path is used as it is.
    return QFileInfo(QDir(config->m_InstallDir), replace.installPath()).filePath();
}

QString FileReplaceTaskSpecification::downloaded() const
{
    // Downloaded content is looked for under the manifest name in the temp directory, the same
    // place fallBack() prepares for its download.
    return QFileInfo(QDir(m_Config->m_TempDir), m_Replace.name).filePath();
}

void FileReplaceTaskSpecification::execute()
{
    emit message(QString("add/replace %1").arg(m_Replace.name));
    // Cleared on each run, so a sibling failure from an earlier run does not block this run's
    // fallback.
    m_OthersFailed = false;
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString source = downloaded(), dest = destination();
    // A patch remembered as failed in the temp directory is skipped, so a rerun in the same
    // session goes straight to the whole file instead of repeating the failing patch.
    m_Patching = !m_Replace.patchName.isEmpty()
        && !PatchFallback::isRemembered(m_Config->m_TempDir, m_Replace.patchName);
    qDebug() << "FileReplaceTaskSpecification: file:" << m_Replace.name << " src:" << source
             << " dstFile:" << dest << " hasPatch:" << m_Patching << " patchFile:" << m_Replace.patchName;
    // An empty install name selects the plain copy, whatever the patch fields say.
    if (m_Replace.installName.isEmpty()) {
        // Installed as downloaded: a plain copy, which may replace the installed file.
        auto *copy = new FileCopyTaskSpecification(&m_Journal, source, dest, this, 0.8);
        copy->setMayReplace(true);
        addWriteTask(copy);
    } else if (m_Patching) {
        qDebug() << "HAS PATCH" << m_Replace.patchName;
        emit message(QString("Patching %1").arg(m_Replace.installPath()));
        // The installed file is only read: the result is written beside it and renamed in.
        addWriteTask(new FileTaskSpecification_patch(&m_Journal, dest,
                                                     m_Config->m_TempDir + "/" + m_Replace.patchName,
                                                     dest, this, 0.8));
    } else {
        // Neither a plain copy nor a patch: the downloaded whole file is decoded into place.
        addUnpackTask(source, 0.8);
    }
    // Write and check weigh 0.8 and 0.2; the check is added after the write, so it looks at the
    // placed result.
    addCheckTask(0.2);
    startSubTasks();
}

void FileReplaceTaskSpecification::addUnpackTask(const QString &source, qreal weight)
{
    const QString dest = destination();
    // suffix() is the part after the last dot, so "a.dll._lzma2_" goes to the LZMA2 decoder; any
    // other name, gzip or not, goes through the gzip reader.
    if (QFileInfo(source).suffix() == QLatin1String("_lzma2_"))
        addWriteTask(new FileUnpackTaskSpecification_lzma2(&m_Journal, source, dest, this, weight));
    else
        addWriteTask(new FileUnpackTaskSpecification_zip(&m_Journal, source, dest, this, weight));
}

void FileReplaceTaskSpecification::addWriteTask(SlowFileOpSpecification *write)
{
    // Executable before it goes into place: a session killed right after the rename finds the
    // file complete and does not look at it again.
    if (isExecutableName(destination()))
        write->setStagedMode(kExecutableMode);
    addSubTask(write);
}

void FileReplaceTaskSpecification::addCheckTask(qreal weight)
{
    // Without a hash in the manifest nothing checks the written file.
    if (!m_Replace.sha512.isEmpty())
        addSubTask(new CheckSignatureTaskSpecification(destination(), m_Replace.sha512, true, this, weight));
}

void FileReplaceTaskSpecification::subtasksDone()
{
    // A failure to set the executable mode on the placed file is handled like a failed subtask
    // below.
    if (subTasksState() == TASK_FINISHED && makeSingleFileExecutable(destination())) {
        *m_ListJournal += m_Journal;
        // Once handed over, the list's journal holds these entries; clearing them means a later
        // reset() here undoes nothing twice.
        m_Journal.clear();
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    // Undone before any fallback, so the fallback's write starts from the file as it was
    // installed.
    m_Journal.rollback(this);
    // Example: subtasks finished but setMode failed; the state is TASK_FINISHED, so mayFallBack()
    // is false and the task fails explicitly instead of reporting success through the base.
    if (mayFallBack())
        fallBack();
    else if (subTasksState() == TASK_FINISHED)
        setFailed();
    else
        ComposedTaskSpecification::subtasksDone();
}

bool FileReplaceTaskSpecification::mayFallBack() const
{
    // Only a real failure of a patch run qualifies: not a cancel, not a sibling's failure, and
    // only when the manifest has a whole-file hash.
    return m_Patching && m_Network && subTasksState() == TASK_FAILED && !m_CancelRequested
        && !m_OthersFailed && !m_Replace.wholeSha512.isEmpty();
}

void FileReplaceTaskSpecification::fallBack()
{
    const FileData whole = m_Replace.whole();
    qDebug() << "Patch failed, fetching the whole file:" << m_Replace.patchName << whole.name;
    emit message(PatchFallback::message(whole.name));
    // Recorded in the temp directory so makeSubtasksAndStart() skips this patch on a rerun; if
    // recording fails, a rerun just tries the patch again.
    if (!PatchFallback::remember(m_Config->m_TempDir, m_Replace.patchName))
        qWarning() << "Could not record the failed patch" << m_Replace.patchName;
    // Cleared so that a failure of the fallback itself fails the task instead of falling back
    // again.
    m_Patching = false;
    deleteSubTasks();
    const QString source = downloaded();
    // The downloaded name may contain directories, which must exist before the download writes
    // there.
    QDir().mkpath(QFileInfo(source).path());
    // Weights 0.5, 0.4 and 0.1 split this task's progress among download, unpack and check.
    addSubTask(new DownloadFileTaskSpecification(whole, m_Network, m_Config, this, 0.5));
    addUnpackTask(source, 0.4);
    addCheckTask(0.1);
    startSubTasks();
}

void FileReplaceTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    // Set before the base handles the cancel, so a patch failure reported afterwards sees it in
    // mayFallBack().
    m_OthersFailed = true;
    ComposedTaskSpecification::handleOtherTaskCancelled(other);
}

void FileReplaceTaskSpecification::reset()
{
    deleteSubTasks();
    // Undoes only the entries still held here; after a success they were handed to the list and
    // cleared.
    m_Journal.rollback(this);
    TaskSpecification::reset();
}

bool FileReplaceTaskSpecification::isExecutableName(const QString &path)
{
    static const QSet<QString> names = {
        "ov3client_mac", "update", "error_report", "package_inst", "QtWebEngineProcess",
        "libQt5Core", "libQt5Gui", "libQt5Network", "libQt5PrintSupport", "libQt5Sql",
        "libQt5Widgets", "libQt5Qml", "libQt5Quick", "libQt5Positioning", "libQt5WebChannel",
        "libQt5WebEngineCore", "libQt5WebEngineWidgets"};
    const QFileInfo fi(path);
    // Names match in full, e.g. "update" or "libQt5Core"; completeSuffix() is everything after the
    // first dot, so "libz.dylib" matches but "libz.1.dylib" (suffix "1.dylib") does not.
    return names.contains(fi.fileName()) || fi.completeSuffix() == QLatin1String("dylib");
}

bool FileReplaceTaskSpecification::makeSingleFileExecutable(const QString &path)
{
    const QFileInfo fi(path);
    qDebug() << "Executable check" << path << fi.fileName() << fi.completeSuffix();
    // Files outside the rule need nothing, which counts as success.
    if (!isExecutableName(path))
        return true;
    if (!SafeReplace::setMode(path, kExecutableMode)) {
        emit message(QString("Could not make '%1' executable").arg(path));
        return false;
    }
    qDebug() << "Set executable flag on" << path;
    return true;
}
