// The file replacement of a client update.
#include "filereplacelisttaskspecification.h"

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filereplacetaskspecification.h"
#include "safereplace.h"
#include "worklists.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(
    const QList<ReplaceData> *replacements, Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight)
    , m_Replacements(replacements)
    , m_Config(config)
{
}

void FileReplaceListTaskSpecification::execute()
{
    emit message("Starting file updates");
    // The state is set to running first, so that the failure is reported from the running state.
    if (!takeOverJournal()) {
        setTaskState(TASK_RUNNING);
        setFailed();
        return;
    }
    makeSubtasksAndStart();
}

bool FileReplaceListTaskSpecification::takeOverJournal()
{
    m_JournalFile.reset(new RollbackJournalFile(RollbackJournalFile::pathIn(m_Config->m_TempDir)));
    RollbackDataList earlier;
    bool committed = false;
    // An unreadable journal stops the update before any installed file is touched.
    if (!m_JournalFile->load(&earlier, &committed)) {
        emit message(QString("Could not read the rollback journal '%1'").arg(m_JournalFile->path()));
        return false;
    }
    // A committed journal means the earlier changes are complete; only its backups and staged
    // files are removed, and nothing is carried on.
    if (committed) {
        removeLeftovers(earlier);
        m_JournalFile->remove();
        earlier.clear();
    }
    // Uncommitted entries from the earlier run stay in the journal, so a rollback of this run
    // undoes them too.
    if (!earlier.isEmpty())
        emit message("Continuing the file updates of an interrupted update");
    m_Journal.clear();
    m_Journal.append(earlier);
    m_Journal.keepIn(m_JournalFile.get());
    return true;
}

void FileReplaceListTaskSpecification::makeSubtasksAndStart()
{
    QSet<QString> seen;
    QStringList missing;
    // seen keeps a directory shared by several files from being checked or listed twice.
    for (const ReplaceData &replace : *m_Replacements) {
        const QString dir = QFileInfo(FileReplaceTaskSpecification::destinationOf(replace, m_Config)).path();
        if (!seen.contains(dir) && !QFileInfo::exists(dir))
            missing << dir;
        seen.insert(dir);
    }
    // Sorting places a parent such as "a" before "a/b", so directories are created from the
    // outside inward.
    missing.sort();
    for (const QString &dir : missing)
        addSubTask(new DirCreateTaskSpecification(dir, &m_Journal, this, 0.1 / missing.size()));
    // Missing directories share 0.1 of the weight; for example, with four files the share of each
    // is 0.9 / 4 = 0.225, and qMax avoids dividing by zero on an empty list.
    const qreal share = (missing.isEmpty() ? 1.0 : 0.9) / qMax(1, m_Replacements->size());
    for (const ReplaceData &replace : *m_Replacements) {
        auto *file = new FileReplaceTaskSpecification(replace, m_Config, &m_Journal, this, share);
        file->setNetworkManager(m_Network);
        addSubTask(file);
    }
    startSubTasks();
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    // A single failed subtask undoes every recorded change of this run, including those continued
    // from an interrupted one.
    if (subTasksState() != TASK_FINISHED) {
        emit message("rolling back file updates");
        m_Journal.rollback(this);
        if (m_JournalFile)
            m_JournalFile->remove();
    } else {
        commit();
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceListTaskSpecification::commit()
{
    // Once the completion is on the disk, a crash while the backups go cannot lead to an undo
    // that finds them missing.
    if (m_JournalFile && !m_JournalFile->markCommitted()) {
        // The journal stays on disk uncommitted, and the backups are kept.
        emit message(QString("Could not write the rollback journal '%1'").arg(m_JournalFile->path()));
        return;
    }
    removeLeftovers(m_Journal);
    m_Journal.clear();
    if (m_JournalFile)
        m_JournalFile->remove();
}

void FileReplaceListTaskSpecification::removeLeftovers(const RollbackDataList &journal)
{
    for (const RollbackData &entry : journal) {
        // Only backups and staged copies go; the other entries are changes that now stay in place.
        if (entry.op() == RollbackData::FILE_RENAME && SafeReplace::isBackupPath(entry.path()))
            QFile::remove(entry.path());
        else if (entry.op() == RollbackData::FILE_CREATE && SafeReplace::isStagingPath(entry.path()))
            SafeReplace::removeStaged(entry.path()); // left by a killed run

    }
}

void FileReplaceListTaskSpecification::reset()
{
    deleteSubTasks();
    // A reset undoes whatever the journal holds before the task can run again.
    m_Journal.rollback(this);
    if (m_JournalFile)
        m_JournalFile->remove();
    TaskSpecification::reset();
}

bool FileReplaceListTaskSpecification::settleInterrupted(const QString &sessionDir, QObject *reporter)
{
    // This runs on the journal of a given session directory rather than on this task's own
    // journal.
    RollbackJournalFile file(RollbackJournalFile::pathIn(sessionDir));
    RollbackDataList journal;
    bool committed = false;
    if (!file.load(&journal, &committed))
        return false;
    if (committed) {
        removeLeftovers(journal);
    } else {
        // The loaded journal is bound to its file before the rollback.
        journal.keepIn(&file);
        journal.rollback(reporter);
    }
    // False when the journal could not be read, or otherwise the result of removing it.
    return file.remove();
}
