// Runs one install command in the background; a cancel ends the running command.
#pragma once

#include "asynctaskspecification.h"

#include <QSharedPointer>

#include <atomic>

class Configuration;
struct PrePostInstallData;

class PrePostInstallTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // data and config are borrowed and must stay unchanged while the command runs.
    PrePostInstallTaskSpecification(const PrePostInstallData *data, Configuration *config,
                                    QObject *parent, qreal weight);

    // A worker for the command; its restart request goes to RebootNotifier::instance(), queued.
    ASyncFunc *createFunc() override;
    // Also ends a command that is running: it is killed and reported as "Failed to run".
    void cancel() override;

    // The longest wait for a started command to end, in milliseconds (15 minutes unless set).
    void setMaxWait(int ms) { m_MaxWaitMs = ms; }
    static const int kDefaultMaxWaitMs = 15 * 60 * 1000;

private:
    const PrePostInstallData *m_Data;
    Configuration *m_Config;
    QSharedPointer<std::atomic_bool> m_Cancel;
    int m_MaxWaitMs = kDefaultMaxWaitMs;
};
