// Worker that runs one install command from the temporary directory and reads its exit code.
#pragma once

#include "asyncfunc.h"

#include <QSharedPointer>
#include <QStringList>

#include <atomic>

class Configuration;
struct PrePostInstallData;

class PrePostInstallFunc : public ASyncFunc
{
    Q_OBJECT
public:
    // Copies the command and the temporary directory; cancel is set by the task on a cancel and
    // ends a running command.
    PrePostInstallFunc(const PrePostInstallData *data, Configuration *config,
                       QSharedPointer<std::atomic_bool> cancel, int maxWaitMs);

    // Refuses, as a failure to start, a command that resolves to a program outside the temporary
    // and the installation directories. Otherwise makes temp/command executable, starts it with
    // "--" in front of every argument, waits at most maxWaitMs for its end (killing it on a cancel
    // or when the time is up) and applies the exit-code table (1010, which POSIX delivers as 242,
    // asks for a restart). A failure of an optional command counts as success.
    bool run() override;

    // The argument list as the command receives it.
    static QStringList commandArguments(const QStringList &args);

signals:
    void reboot_with_confirmation();

private:
    bool finish(int exitCode);
    bool mayRun(const QString &program);
    bool makeExecutable(const QString &program);

    QString m_Command;
    QStringList m_Args;
    bool m_Required;
    QString m_TempDir;
    QString m_InstallDir;
    QSharedPointer<std::atomic_bool> m_Cancel;
    int m_MaxWaitMs;
};
