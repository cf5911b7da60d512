// Synchronous file operation task.
#include "fastfileoptaskspecification.h"

#include "rollbackdata.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString &path,
                                                         RollbackDataList *rollback,
                                                         QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_Rollback(rollback)
    , m_Path(path)
{
}

void FastFileOpTaskSpecification::execute()
{
    // The state is set to running first, so that finishing or failing moves from the running
    // state.
    setTaskState(TASK_RUNNING);
    if (doOp())
        setFinished();
    else
        setFailed();
}

bool FastFileOpTaskSpecification::addRollback(const RollbackData &entry)
{
    // With no journal, this succeeds without recording anything.
    if (!m_Rollback || m_Rollback->record(entry))
        return true;
    emit message(QString("Could not write the rollback journal before changing '%1'").arg(entry.path()));
    return false;
}

void FastFileOpTaskSpecification::dropRollback(const RollbackData &entry)
{
    // The entry is found again by its operation and path.
    if (m_Rollback)
        m_Rollback->discard(entry.op(), entry.path());
}
