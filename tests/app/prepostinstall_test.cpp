// Install commands: real scripts for every exit code, commands that never end, are cancelled,
// are missing or optional, and the restart request reaching its listener.
#include "configuration.h"
#include "installtree.h"
#include "prepostinstalllisttaskspecification.h"
#include "prepostinstalltaskspecification.h"
#include "rebootnotifier.h"
#include "testtasks.h"
#include "worklists.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using T = TaskSpecification;

// Collects the first argument of each recorded signal as text, as used for message signals.
QStringList texts(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.at(0).toString();
    return out;
}

// A shell script that records its arguments and its process id, then runs body. Written without
// its executable bits, as a download arrives.
void writeScript(const QString &dir, const QString &name, const QString &body)
{
    // $0 is the script's path. The script writes its process id to "<path>.pid" and each argument
    // on its own line to "<path>.args", then runs body.
    const QByteArray text = "#!/bin/sh\necho $$ > \"$0.pid\"\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"
                            + body.toUtf8() + "\n";
    // Mode 0644 leaves the execute bits off, so the task has to set them before running.
    ASSERT_TRUE(writeTree(dir, {{name, text, 0644}}));
}

struct CommandRun
{
    int state;
    QStringList messages;
    int reboots;
};

// A maxWaitMs of -1 keeps the task's own limit. With cancelWhenStarted, the helper waits up to 20
// s for the pid file, so cancel hits a running process rather than one not yet started.
CommandRun runCommand(Configuration *config, const PrePostInstallData &data, int maxWaitMs = -1,
               bool cancelWhenStarted = false)
{
    // The spy is connected before execute, so reboot signals raised during the run are counted.
    QSignalSpy reboots(RebootNotifier::instance(), &RebootNotifier::reboot_with_confirmation);
    PrePostInstallTaskSpecification task(&data, config, nullptr, 1.0);
    if (maxWaitMs > 0)
        task.setMaxWait(maxWaitMs);
    QSignalSpy messages(&task, &T::message);
    task.execute();
    if (cancelWhenStarted) {
        // This matches "$0.pid" only for commands given relative to the session directory.
        const QString pidFile = config->m_TempDir + "/" + data.command + ".pid";
        QElapsedTimer clock;
        clock.start();
        while (!QFile::exists(pidFile) && clock.elapsed() < 20000)
            QThread::msleep(10);
        task.cancel();
    }
    waitForWorkersAndEvents();
    return {task.taskState(), texts(messages), reboots.size()};
}

TEST(PrePostInstallTask, ExitCodesDecideTheOutcomeAndTheArgumentsGetTwoDashes)
{
    struct Row {
        const char *what;
        QString body;
        bool required;
        int state;
        QString message; // after "Starting x"; "%1" is the command
        int reboots;
    };
    // The shell keeps 8 bits of an exit code: 1010 − 3·256 = 242, which the task reports as a
    // restart request with one reboot signal. For codes 2 and a kill signal, no message follows
    // "Starting"; the required flag alone decides between failed and finished.
    const QList<Row> rows = {
        {"success", "exit 0", true, T::TASK_FINISHED, "%1 completed sucessfully", 0},
        {"restart wanted (arrives as 242)", "exit 1010", true, T::TASK_FINISHED, "%1 completed sucessfully, reboot required", 1},
        {"failure, required", "exit 1", true, T::TASK_FAILED, "Failed to complete %1, exit code: 1", 0},
        {"failure, optional", "exit 1", false, T::TASK_FINISHED, "Failed to complete %1, exit code: 1", 0},
        {"other code, required", "exit 2", true, T::TASK_FAILED, "", 0},
        {"other code, optional", "exit 2", false, T::TASK_FINISHED, "", 0},
        {"killed by a signal", "kill -9 $$", true, T::TASK_FAILED, "", 0},
    };
    for (const Row &row : rows) {
        QTemporaryDir tmp;
        Configuration config;
        config.m_TempDir = tmp.path();
        writeScript(tmp.path(), "cmd run", row.body);
        // Each argument gets "--" in front and stays one argument. The empty one becomes just
        // "--", and spaces and "Ä" pass unchanged.
        const PrePostInstallData data{"cmd run", {"dir=/Ä b/", "", "x"}, row.required};
        const CommandRun run = runCommand(&config, data);
        EXPECT_EQ(run.state, row.state) << row.what;
        QStringList expected{"Starting cmd run"};
        if (!row.message.isEmpty())
            expected << row.message.arg("cmd run");
        EXPECT_EQ(run.messages, expected) << row.what;
        EXPECT_EQ(run.reboots, row.reboots) << row.what;
        EXPECT_EQ(readAll(tmp.path() + "/cmd run.args"), "--dir=/Ä b/\n--\n--x\n") << row.what;
        // Making the script executable must not make it writable by others.
        EXPECT_EQ(QFileInfo(tmp.path() + "/cmd run").permissions() & QFile::WriteOther, 0) << row.what;
    }
}

TEST(PrePostInstallTask, CommandsThatNeverEndAreKilledOnTimeOrCancelAndMissingOnesFailToStart)
{
    struct Row {
        const char *what;
        bool exists;
        bool cancel;
        bool required;
        int state;
        QString failure; // "%1" is the command; "*" ends a prefix
    };
    // A 300 ms limit gives the "0.3 seconds" text. Cancel rows get 60000 ms, so the limit cannot
    // fire before the cancel.
    const QList<Row> rows = {
        {"no end in time", true, false, true, T::TASK_FAILED, "Failed to run %1: no end after 0.3 seconds"},
        {"no end, optional", true, false, false, T::TASK_FINISHED, "Failed to run %1: no end after 0.3 seconds"},
        {"cancelled", true, true, true, T::TASK_FAILED, "Failed to run %1: cancelled"},
        {"missing, required", false, false, true, T::TASK_FAILED, "Failed to start %1: *"},
        {"missing, optional", false, false, false, T::TASK_FINISHED, "Failed to start %1: *"},
    };
    for (const Row &row : rows) {
        QTemporaryDir tmp;
        Configuration config;
        config.m_TempDir = tmp.path();
        if (row.exists)
            writeScript(tmp.path(), "hang", "exec sleep 600");
        const CommandRun run = runCommand(&config, {"hang", {}, row.required}, row.cancel ? 60000 : 300, row.cancel);
        EXPECT_EQ(run.state, row.state) << row.what;
        ASSERT_EQ(run.messages.size(), 2) << row.what;
        const QString failure = row.failure.arg("hang");
        // A start failure ends in a system message that is not fixed here, so only the text before
        // "*" is compared.
        if (failure.endsWith('*')) {
            EXPECT_TRUE(run.messages.at(1).startsWith(failure.chopped(1))) << run.messages.at(1).toStdString();
        } else {
            EXPECT_EQ(run.messages.at(1), failure) << row.what;
        }
        if (row.exists) {
            const int pid = readAll(tmp.path() + "/hang.pid").trimmed().toInt();
            ASSERT_GT(pid, 0) << row.what;
            // kill with signal 0 sends nothing; it fails once the process no longer exists.
            EXPECT_NE(::kill(pid, 0), 0) << row.what << ": the command must be gone";
        }
    }
}

TEST(PrePostInstallTask, RunsOnlyProgramsOfTheSessionOrTheInstallation)
{
    struct Row {
        const char *what;
        QString command; // below the session directory
        bool required;
        bool runs;
        int state;
    };
    // Paths are judged by where they lead. "../install/MacOS/cmd" goes into the installation,
    // "../outside/cmd" goes beside both, and "link" leads there too.
    const QList<Row> rows = {
        {"in the session", "cmd", true, true, T::TASK_FINISHED},
        {"in the installation, through ..", "../install/MacOS/cmd", true, true, T::TASK_FINISHED},
        {"beside both, through ..", "../outside/cmd", true, false, T::TASK_FAILED},
        {"beside both, optional", "../outside/cmd", false, false, T::TASK_FINISHED},
        {"a link in the session to beside both", "link", true, false, T::TASK_FAILED},
    };
    for (const Row &row : rows) {
        QTemporaryDir root;
        const QString session = root.path() + "/session";
        writeScript(session, "cmd", "exit 0");
        writeScript(root.path() + "/install/MacOS", "cmd", "exit 0");
        writeScript(root.path() + "/outside", "cmd", "exit 0");
        // The link lies inside the session, so refusing it shows the check follows the link
        // target, not only the path.
        ASSERT_TRUE(QFile::link(root.path() + "/outside/cmd", session + "/link"));
        Configuration config;
        config.m_TempDir = session;
        config.m_InstallDir = root.path() + "/install/";
        const CommandRun run = runCommand(&config, {row.command, {}, row.required});
        EXPECT_EQ(run.state, row.state) << row.what;
        const QString outside = root.path() + "/outside/cmd";
        // The refused script never ran, and its execute bit was never set.
        EXPECT_FALSE(QFile::exists(outside + ".pid")) << row.what;
        EXPECT_EQ(QFileInfo(outside).permissions() & QFile::ExeOwner, 0) << row.what;
        if (row.runs) {
            EXPECT_EQ(run.messages.value(1), row.command + " completed sucessfully") << row.what;
        } else {
            EXPECT_EQ(run.messages.value(1), "Refusing to run " + row.command
                          + ": it lies outside the installation and the session directory") << row.what;
        }
    }
}

TEST(PrePostInstallList, RunsEveryCommandInOrderWithATenthEach)
{
    QTemporaryDir tmp;
    Configuration config;
    config.m_TempDir = tmp.path();
    QList<PrePostInstallData> commands;
    // An empty list finishes at once without any message.
    PrePostInstallListTaskSpecification empty(&commands, &config, nullptr, 1.0);
    QSignalSpy emptyMessages(&empty, &T::message);
    QSignalSpy emptyFinished(&empty, &T::finished);
    empty.execute();
    EXPECT_EQ(emptyFinished.size(), 1);
    EXPECT_TRUE(emptyMessages.isEmpty());

    PrePostInstallListTaskSpecification list(&commands, &config, nullptr, 1.0);
    for (const QString name : {"a", "b", "c"}) {
        // Each script appends its own name to the shared "order" file, so the file records the
        // order in which they ran.
        writeScript(tmp.path(), name, "echo " + name + " >> \"$(dirname \"$0\")/order\"");
        commands << PrePostInstallData{name, {}, true};
    }
    QSignalSpy progress(&list, &T::updateProgress);
    QSignalSpy finished(&list, &T::finished);
    list.execute();
    // Rounds of waiting repeat, up to 50, because each command starts only after the one before
    // it.
    for (int i = 0; i < 50 && finished.isEmpty(); ++i)
        waitForWorkersAndEvents();
    EXPECT_EQ(finished.size(), 1);
    EXPECT_EQ(readAll(tmp.path() + "/order"), "a\nb\nc\n");
    QList<qreal> seen;
    for (const QList<QVariant> &args : progress)
        seen << args.at(0).toReal();
    ASSERT_GE(seen.size(), 2);
    // Three commands of 0.1 each give 0.3 before the final 1.0.
    EXPECT_NEAR(seen.at(seen.size() - 2), 0.3, 1e-9) << "three commands of 0.1 each";
    EXPECT_DOUBLE_EQ(seen.last(), 1.0);
}

} // namespace
