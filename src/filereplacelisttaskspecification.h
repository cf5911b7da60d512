// Installs every file of a client update under one journal, undone as a whole on any failure.
#pragma once

#include "composedtaskspecification.h"
#include "rollbackdata.h"
#include "rollbackjournalfile.h"

#include <QList>

#include <memory>

class Configuration;
class QNetworkAccessManager;
struct ReplaceData;

class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // replacements is read when the task starts; both borrowed.
    FileReplaceListTaskSpecification(const QList<ReplaceData> *replacements, Configuration *config,
                                     QObject *parent, qreal weight);

    // "Starting file updates"; takes over the journal a killed run of this session left in the
    // session directory, creates the missing directories, then replaces the files, two at a time.
    void execute() override;
    // On failure undoes everything journalled, the killed run's changes included; on success
    // removes the backups of the replaced files and what a killed run left half-written. Either
    // way the session's journal file goes.
    void subtasksDone() override;
    // Drops the subtasks and undoes everything journalled.
    void reset() override;

    // Lets a file whose patch fails fetch its whole file through nam (borrowed; null: it fails).
    void setNetworkManager(QNetworkAccessManager *nam) { m_Network = nam; }

    // For a session that will not be continued: undoes what an interrupted replacement in
    // sessionDir left (or, when it had completed, removes its backups) and deletes its journal.
    // True when nothing is left to undo.
    static bool settleInterrupted(const QString &sessionDir, QObject *reporter);

private:
    bool takeOverJournal();
    void makeSubtasksAndStart();
    void commit();
    static void removeLeftovers(const RollbackDataList &journal);

    const QList<ReplaceData> *m_Replacements;
    Configuration *m_Config;
    std::unique_ptr<RollbackJournalFile> m_JournalFile;
    RollbackDataList m_Journal;
    QNetworkAccessManager *m_Network = nullptr;
};
