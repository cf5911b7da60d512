// Step one of an update: builds the complete new updater in the temporary directory, laid out like
// the installation, without touching the installation.
#pragma once

#include "composedtaskspecification.h"

#include <QList>

class Configuration;
struct ReplaceData;

class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // replacements is read when the task starts; both borrowed.
    UpdateSelfUnzipTaskSpecification(const QList<ReplaceData> *replacements, Configuration *config,
                                     QObject *parent, qreal weight);

    void execute() override { makeSubtasksAndStart(); }
    // Unpacks, copies or patches (from the installed updater, which is only read) every changed
    // file to its staged place below the temporary directory; when all are written, checks each
    // against its hash.
    void makeSubtasksAndStart();
    // Makes the staged executables executable (0755), links the shared Frameworks and Plugins,
    // writes the state file for step two and copies the translations; fails when any of these
    // or any subtask failed, so that step two never starts a broken updater.
    void subtasksDone() override;
    // Drops the subtasks.
    void reset() override;

private:
    void addStagingTasks(const ReplaceData &replace);
    // Queues the hash check of every staged file once all are written; false when none is due.
    bool startChecks();
    bool finishStagedFiles();
    bool linkShared(const QString &name);
    bool writeStateFile();
    void copyTranslations();

    const QList<ReplaceData> *m_Replacements;
    Configuration *m_Config;
    bool m_Checking = false;
};
