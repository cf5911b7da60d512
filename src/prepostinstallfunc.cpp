// Running an install command with a bounded, cancellable wait.
#include "prepostinstallfunc.h"

#include "configuration.h"
#include "worklists.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

// Bounds both the wait for the start and the wait for a killed process to end.
const int kStartWaitMs = 30000;
// The cancel flag and the deadline are checked about every 100 ms, so a cancel takes effect within
// roughly that time.
const int kPollMs = 100;
const int kExitRebootRequired = 1010;
// POSIX keeps only the low eight bits of an exit status, so 1010 arrives as 242.
const int kExitRebootRequiredPosix = kExitRebootRequired & 0xff;

// True when path (resolved) lies below dir (resolved as well).
bool liesBelow(const QString &path, const QString &dir)
{
    // A directory that does not exist resolves to empty and contains nothing. The trailing "/"
    // keeps "/opt/app2" from counting as below "/opt/app". path must already be resolved.
    const QString root = QFileInfo(dir).canonicalFilePath();
    return !root.isEmpty() && path.startsWith(root + '/');
}

} // namespace

PrePostInstallFunc::PrePostInstallFunc(const PrePostInstallData *data, Configuration *config,
                                       QSharedPointer<std::atomic_bool> cancel, int maxWaitMs)
    : m_Command(data->command)
    , m_Args(data->args)
    , m_Required(data->required)
    , m_TempDir(config->m_TempDir)
    , m_InstallDir(config->m_InstallDir)
    , m_Cancel(cancel)
    , m_MaxWaitMs(maxWaitMs)
{
}

QStringList PrePostInstallFunc::commandArguments(const QStringList &args)
{
    // For example, "silent" and "x=1" become "--silent" and "--x=1".
    QStringList out;
    for (const QString &arg : args)
        out << "--" + arg;
    return out;
}

bool PrePostInstallFunc::run()
{
    const QStringList arguments = commandArguments(m_Args);
    qDebug() << "Starting" << m_Command << "args" << arguments;
    qDebug() << "temp dir:" << m_TempDir;
    emit message(QString("Starting %1").arg(m_Command));
    const QString program = m_TempDir + QDir::separator() + m_Command;
    // A program that does not exist resolves to empty and passes here; it then fails to start
    // below.
    if (!mayRun(program))
        return !m_Required;
    // The result is ignored: a program still lacking its executable bit fails to start below.
    makeExecutable(program);
    QProcess process;
    process.start(program, arguments, QIODevice::ReadOnly);
    qDebug() << "Starting" << m_Command << "state" << process.state();
    if (!process.waitForStarted(kStartWaitMs)) {
        qDebug() << "Failed to start process, state =" << process.state() << ", error ="
                 << process.errorString();
        emit message(QString("Failed to start %1: %2").arg(m_Command, process.errorString()));
        return !m_Required;
    }
    qDebug() << "Wait for started completed";
    // The deadline starts only once the process runs, so the start wait is not counted. With the
    // default 900000 ms, the message reads "no end after 900 seconds".
    const QDeadlineTimer deadline(m_MaxWaitMs);
    while (!process.waitForFinished(kPollMs)) {
        const bool cancelled = m_Cancel && m_Cancel->load();
        // waitForFinished() also returns false at once when the process is no longer running. The
        // state check then stops the loop, and the error string gives the reason.
        if (!cancelled && !deadline.hasExpired() && process.state() == QProcess::Running)
            continue;
        const QString why = cancelled ? QString("cancelled")
            : deadline.hasExpired() ? QString("no end after %1 seconds").arg(m_MaxWaitMs / 1000.0)
                                    : process.errorString();
        process.kill();
        // Waits for the killed process so that QProcess is not destroyed while it still runs.
        process.waitForFinished(kStartWaitMs);
        qDebug() << "Failed to run process, state =" << process.state() << ", error =" << why;
        emit message(QString("Failed to run %1: %2").arg(m_Command, why));
        return !m_Required;
    }
    qDebug() << "Wait for finished completed";
    // A crash has no meaningful exit code and is passed on as -1, which finish() treats as a
    // failure.
    return finish(process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1);
}

bool PrePostInstallFunc::finish(int exitCode)
{
    qDebug() << "Process exit code:" << exitCode;
    if (exitCode == 0) {
        emit message(QString("%1 completed sucessfully").arg(m_Command));
        return true;
    }
    if (exitCode == kExitRebootRequired || exitCode == kExitRebootRequiredPosix) {
        emit message(QString("%1 completed sucessfully, reboot required").arg(m_Command));
        emit reboot_with_confirmation();
        return true;
    }
    // Only exit code 1 gets a message. Any other non-zero code fails with just the debug line.
    if (exitCode == 1)
        emit message(QString("Failed to complete %1, exit code: %2").arg(m_Command).arg(exitCode));
    return !m_Required;
}

bool PrePostInstallFunc::mayRun(const QString &program)
{
    // A command name with ".." or a link in it can reach any program of the user; only those of
    // the session and of the installation are the update's to run.
    const QString resolved = QFileInfo(program).canonicalFilePath();
    if (resolved.isEmpty() || liesBelow(resolved, m_TempDir) || liesBelow(resolved, m_InstallDir))
        return true;
    qDebug() << "Refusing to run" << m_Command << "at" << resolved;
    emit message(QString("Refusing to run %1: it lies outside the installation and the session "
                         "directory").arg(m_Command));
    return false;
}

bool PrePostInstallFunc::makeExecutable(const QString &program)
{
    // Downloads arrive without their executable bits; world write is never added.
    QFile file(program);
    if (!file.exists())
        return false;
    const QFile::Permissions exec = QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther;
    // For example, rw-rw-rw- becomes rwxrwxr-x.
    return file.setPermissions((file.permissions() | exec) & ~QFile::WriteOther);
}
