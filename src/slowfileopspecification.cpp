// Background file operation task: staged output, safe replacement of the destination, journal.
#include "slowfileopspecification.h"

#include "rollbackdata.h"
#include "safereplace.h"

#include <QFile>
#include <QFileInfo>

SlowFileOpSpecification::SlowFileOpSpecification(const QString &failMessage,
                                                 RollbackDataList *rollback, const QString &source,
                                                 const QString &destination, QObject *parent,
                                                 qreal weight)
    : SlowFileOpSpecification(failMessage, rollback, source, QString(), destination, parent, weight)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString &failMessage,
                                                 RollbackDataList *rollback, const QString &source,
                                                 const QString &second, const QString &destination,
                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_Rollback(rollback)
    , m_Source(source)
    , m_Second(second)
    , m_Destination(destination)
    , m_FailMessage(failMessage)
{
}

void SlowFileOpSpecification::execute()
{
    m_Staging = SafeReplace::stagingPath(m_Destination);
    const QString refusal = SafeReplace::refusal(m_Destination);
    if (!refusal.isEmpty())
        return failAtOnce(QString("Could not replace '%1': %2").arg(m_Destination, refusal));
    if (!m_MayReplace && SafeReplace::occupied(m_Destination))
        return failAtOnce(QString());
    if (!stage())
        return failAtOnce(QString("Could not write the rollback journal before changing '%1'").arg(m_Destination));
    // The worker is made inside the base execute(): it writes the staging file, whatever the
    // subclass's createFunc() does with the destination.
    const QString destination = m_Destination;
    m_Destination = m_Staging;
    ASyncTaskSpecification::execute();
    m_Destination = destination;
}

void SlowFileOpSpecification::runDone(bool ok)
{
    if (taskState() != TASK_RUNNING) {
        dropStaged();
        return;
    }
    RollbackDataList local;
    RollbackDataList *journal = m_Rollback ? m_Rollback : &local;
    if (ok && !commit(journal)) {
        ok = false;
        // Without a journal of the caller's, nobody else can put the old file back.
        local.rollback(this);
    }
    if (ok && !m_Rollback)
        QFile::remove(SafeReplace::backupPath(m_Destination));
    if (!ok) {
        dropStaged();
        emit message(m_FailMessage);
    }
    ASyncTaskSpecification::runDone(ok);
}

bool SlowFileOpSpecification::stage()
{
    // A staging file left by a killed run is ours alone (no update file has its name).
    SafeReplace::removeStaged(m_Staging);
    return !m_Rollback || m_Rollback->record(RollbackData(RollbackData::FILE_CREATE, m_Staging));
}

bool SlowFileOpSpecification::commit(RollbackDataList *journal)
{
    if (!SafeReplace::flushFile(m_Staging)) {
        emit message(QString("Could not write '%1'").arg(m_Staging));
        return false;
    }
    const QString refusal = SafeReplace::refusal(m_Destination);
    if (!refusal.isEmpty()) {
        emit message(QString("Could not replace '%1': %2").arg(m_Destination, refusal));
        return false;
    }
    if (SafeReplace::occupied(m_Destination))
        return m_MayReplace && moveAside(journal) && giveStagedMode() && moveIn(journal, true);
    // A killed run of the session may have moved the old file aside already: its bits still count.
    const QString backup = SafeReplace::backupPath(m_Destination);
    if (SafeReplace::occupied(backup) && !SafeReplace::setMode(m_Staging, SafeReplace::modeOf(backup))) {
        emit message(QString("Could not give '%1' the permissions of '%2'").arg(m_Staging, backup));
        return false;
    }
    return giveStagedMode() && moveIn(journal, false);
}

bool SlowFileOpSpecification::giveStagedMode()
{
    if (m_StagedMode < 0 || SafeReplace::setMode(m_Staging, m_StagedMode))
        return true;
    emit message(QString("Could not set the permissions of '%1'").arg(m_Staging));
    return false;
}

bool SlowFileOpSpecification::moveAside(RollbackDataList *journal)
{
    const QString backup = SafeReplace::backupPath(m_Destination);
    if (!SafeReplace::setMode(m_Staging, SafeReplace::modeOf(m_Destination))) {
        emit message(QString("Could not give '%1' the permissions of '%2'").arg(m_Staging, m_Destination));
        return false;
    }
    const RollbackData entry(RollbackData::FILE_RENAME, m_Destination, backup);
    // A killed run of the session linked it already; its journal entry came with the session.
    if (SafeReplace::sameFile(m_Destination, backup)) {
        for (const RollbackData &earlier : *journal) {
            if (earlier.op() == entry.op() && earlier.path() == backup)
                return true;
        }
    }
    if (!journal->record(entry)) {
        emit message(QString("Could not write the rollback journal before changing '%1'").arg(m_Destination));
        return false;
    }
    // The backup is a second name of the installed file, so that the installed name keeps a
    // whole file until the new one replaces it in one rename.
    if (!SafeReplace::sameFile(m_Destination, backup) && !SafeReplace::linkNoReplace(m_Destination, backup)) {
        journal->discard(entry.op(), entry.path());
        emit message(QString("Could not link '%1' to '%2'").arg(m_Destination, backup));
        return false;
    }
    return true;
}

bool SlowFileOpSpecification::moveIn(RollbackDataList *journal, bool replace)
{
    if (!journalledRename(journal, RollbackData(RollbackData::FILE_CREATE, m_Destination), m_Staging,
                          m_Destination, replace))
        return false;
    journal->discard(RollbackData::FILE_CREATE, m_Staging);
    SafeReplace::flushDir(QFileInfo(m_Destination).path());
    return true;
}

bool SlowFileOpSpecification::journalledRename(RollbackDataList *journal, const RollbackData &entry,
                                               const QString &from, const QString &to, bool replace)
{
    if (!journal->record(entry)) {
        emit message(QString("Could not write the rollback journal before changing '%1'").arg(m_Destination));
        return false;
    }
    if (!(replace ? SafeReplace::renameOver(from, to) : SafeReplace::renameNoReplace(from, to))) {
        journal->discard(entry.op(), entry.path());
        emit message(QString("Could not rename '%1' to '%2'").arg(from, to));
        return false;
    }
    return true;
}

void SlowFileOpSpecification::dropStaged()
{
    SafeReplace::removeStaged(m_Staging);
    if (m_Rollback)
        m_Rollback->discard(RollbackData::FILE_CREATE, m_Staging);
}

void SlowFileOpSpecification::failAtOnce(const QString &why)
{
    setTaskState(TASK_RUNNING);
    if (!why.isEmpty())
        emit message(why);
    emit message(m_FailMessage);
    setFailed();
}
