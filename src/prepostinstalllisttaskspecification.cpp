// Install command list task.
#include "prepostinstalllisttaskspecification.h"

#include "prepostinstalltaskspecification.h"
#include "worklists.h"

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(
    const QList<PrePostInstallData> *commands, Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_Commands(commands)
    , m_Config(config)
    , m_MaxWaitMs(PrePostInstallTaskSpecification::kDefaultMaxWaitMs)
{
}

void PrePostInstallListTaskSpecification::execute()
{
    if (!m_Commands->isEmpty())
        emit message("Starting install condition");
    for (const PrePostInstallData &command : *m_Commands) {
        // &command points into *m_Commands, so the list must not change while these subtasks
        // exist.
        auto *task = new PrePostInstallTaskSpecification(&command, m_Config, this, 0.1);
        // The limit is read now, so setMaxWait() takes effect only if it is called before
        // execute().
        task->setMaxWait(m_MaxWaitMs);
        addSubTask(task);
    }
    startSubTasks();
}

void PrePostInstallListTaskSpecification::reset()
{
    // Without this, the next execute() would add a second set of command tasks next to the old
    // ones.
    deleteSubTasks();
    TaskSpecification::reset();
}
