// Step one of an update: builds the complete new updater in the temporary directory, laid out like
// the installation, without touching the installation.
#pragma once

#include "composedtaskspecification.h"

#include <QHash>
#include <QList>
#include <QSet>

class Configuration;
class QNetworkAccessManager;
struct ReplaceData;

class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // replacements is read when the task starts; both borrowed.
    UpdateSelfUnzipTaskSpecification(const QList<ReplaceData> *replacements, Configuration *config,
                                     QObject *parent, qreal weight);

    void execute() override;
    // Unpacks, copies or patches (from the installed updater, which is only read) every changed
    // file to its staged place below the temporary directory; when all are written, checks each
    // against its hash. A patch that failed earlier in the session is not tried again: its whole
    // file is unpacked instead.
    void makeSubtasksAndStart();
    // Makes the staged executables executable (0755), links the shared Frameworks and Plugins,
    // writes the state file for step two and copies the translations; fails when any of these
    // or any subtask failed, so that step two never starts a broken updater. When only patches
    // failed (to apply, or to give the manifest's file) and a network manager is set, it first
    // fetches their whole files and stages everything again.
    void subtasksDone() override;
    // Drops the subtasks.
    void reset() override;

    // The manager that fetches a whole file when its patch fails (borrowed; null: no fallback).
    void setNetworkManager(QNetworkAccessManager *nam) { m_Network = nam; }

private:
    void addStagingTasks(int index);
    bool usesPatch(const ReplaceData &replace) const;
    // Starts fetching the whole files of the patches that failed; false (nothing started) when
    // anything else failed too or a whole file is not known.
    bool fallBack();
    // Queues the hash check of every staged file once all are written; false when none is due.
    bool startChecks();
    bool finishStagedFiles();
    bool linkShared(const QString &name);
    bool writeStateFile();
    void copyTranslations();

    const QList<ReplaceData> *m_Replacements;
    Configuration *m_Config;
    QNetworkAccessManager *m_Network = nullptr;
    bool m_Checking = false;
    bool m_Fetching = false;             // the subtasks fetch whole files of failed patches
    QSet<QString> m_FailedPatches;       // given up in this session, also when not recorded
    QHash<const TaskSpecification *, int> m_PatchTasks; // patch tasks and checks of their results
};
