// The built `update` program: its exit codes, run unattended from a bundle layout of its own.
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

const QString builtProgram = QString(OV3_BINARY_DIR) + "/update.app/Contents/MacOS/update";

// A copy of the built program in dir/update.app/Contents/MacOS, so that its update.ini (next to
// update.app) belongs to this case alone. Hard-linked where possible: the program finds its
// directory through the path it was started by.
QString installProgram(const QString& dir)
{
    const QString macos = dir + "/update.app/Contents/MacOS";
    QDir().mkpath(macos);
    const QString program = macos + "/update";
    if (::link(QFile::encodeName(builtProgram).constData(), QFile::encodeName(program).constData()) != 0)
        QFile::copy(builtProgram, program);
    QFile::link(QString(OV3_BINARY_DIR) + "/update.app/Contents/MacOS/open", macos + "/open");
    return program;
}

struct ProgramRun
{
    int exitCode = -1;
    QString output;
};

ProgramRun runProgram(const QString& program, const QStringList& args, const QString& root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QDir().mkpath(root + "/tmp");
    QDir().mkpath(root + "/config");
    env.insert("TMPDIR", root + "/tmp");
    env.insert("OV3_CONFIG_DIR", root + "/config");
    env.insert("XDG_DATA_HOME", root + "/data");
    env.insert("OV3_UNATTENDED", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Any version query goes nowhere.
    env.insert("OV3_VERSION_URL", "http://127.0.0.1:1");
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // An event loop, not a blocking wait: the case's HTTP server answers from this thread.
    QEventLoop loop;
    QObject::connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop,
                     &QEventLoop::quit);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    process.start(program, args);
    loop.exec();
    ProgramRun run;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}

} // namespace

TEST(UpdateProgramTest, ExitCodes)
{
    struct Case {
        const char* name;
        QStringList args;
        QString proxy;
        int exitCode;
    } cases[] = {
        {"bad command line", {"client_macosx", "12x"}, "", 1},
        {"invalid proxy setting", {"client_macosx", "5"}, "http://proxy.lan:port", 2},
        {"failed step", {"--clientupdate", "client_macosx", "5", "#"}, "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const QString program = installProgram(root.path() + "/app");
        QSettings ini(root.path() + "/app/update.ini", QSettings::IniFormat);
        // The update files of the failing step are asked from a port where nobody listens.
        ini.setValue("Channel/alpha", "http://127.0.0.1:1/files");
        if (!c.proxy.isEmpty())
            ini.setValue("update/proxy", c.proxy);
        ini.sync();
        const ProgramRun run = runProgram(program, c.args, root.path());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output.toStdString();
    }
}
