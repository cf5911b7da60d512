// The one place where a request to restart the computer is announced, so that whoever shows the
// question can listen without the requesters knowing about it.
#pragma once

#include <QObject>

// Created on first use; call instance() first on the main thread, so that it lives there and its
// listeners get the signal on the main thread. Install commands relay their worker's
// reboot_with_confirmation() to it with a queued connection (the worker does not wait for an
// answer). A window connects once, for example:
//   connect(RebootNotifier::instance(), &RebootNotifier::reboot_with_confirmation,
//           this, &MainWindow::onRebootWithConfirmation);
// Requests made while nobody listens are counted, so a window made later can still ask.
class RebootNotifier : public QObject
{
    Q_OBJECT
public:
    static RebootNotifier *instance();

    // How many requests were announced since the program started.
    int requestCount() const { return m_Requests; }

signals:
    void reboot_with_confirmation();

public slots:
    // Counts the request and announces it.
    void onRebootRequested();

private:
    RebootNotifier() = default;
    int m_Requests = 0;
};
