// Announces restart requests to whoever listens.
#include "rebootnotifier.h"

RebootNotifier *RebootNotifier::instance()
{
    // Never deleted: it must outlive every worker that may still relay a request to it.
    static RebootNotifier *notifier = new RebootNotifier;
    return notifier;
}

void RebootNotifier::onRebootRequested()
{
    ++m_Requests;
    emit reboot_with_confirmation();
}
