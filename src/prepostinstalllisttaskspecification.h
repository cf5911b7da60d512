// Runs the commands of one install-command list one after another.
#pragma once

#include "composedtaskspecification.h"

#include <QList>

class Configuration;
struct PrePostInstallData;

class PrePostInstallListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // commands is read when the task starts (it is filled after construction); both borrowed.
    PrePostInstallListTaskSpecification(const QList<PrePostInstallData> *commands,
                                        Configuration *config, QObject *parent, qreal weight);

    // "Starting install condition" unless the list is empty, then one task of weight 0.1 per
    // command, run in list order; an empty list finishes at once.
    void execute() override;
    // Drops the subtasks made by the last execute().
    void reset() override;

    // The wait limit given to every command task made from now on.
    void setMaxWait(int ms) { m_MaxWaitMs = ms; }

private:
    const QList<PrePostInstallData> *m_Commands;
    Configuration *m_Config;
    int m_MaxWaitMs;
};
