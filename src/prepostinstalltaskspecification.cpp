// Install command task.
#include "prepostinstalltaskspecification.h"

#include "prepostinstallfunc.h"
#include "rebootnotifier.h"

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(const PrePostInstallData *data,
                                                                 Configuration *config,
                                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_Data(data)
    , m_Config(config)
{
}

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    // A fresh flag for each worker, so a cancel of an earlier run cannot end a new one. The shared
    // pointer keeps the flag alive for both the task and the worker.
    m_Cancel.reset(new std::atomic_bool(false));
    auto *func = new PrePostInstallFunc(m_Data, m_Config, m_Cancel, m_MaxWaitMs);
    connect(func, &PrePostInstallFunc::reboot_with_confirmation, RebootNotifier::instance(),
            &RebootNotifier::onRebootRequested, Qt::QueuedConnection);
    return func;
}

void PrePostInstallTaskSpecification::cancel()
{
    ASyncTaskSpecification::cancel();
    // m_Cancel is null until the first createFunc(), and then there is no command to end.
    if (m_Cancel)
        m_Cancel->store(true);
}
