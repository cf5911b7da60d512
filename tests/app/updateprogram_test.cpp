// The built `update` program: its exit codes, run unattended from a bundle layout of its own.
#include "testhttpserver.h"
#include "testsigning.h"

#include <deltapatch/container.h>

#include <QCryptographicHash>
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

// A manifest line for a file whose installed copy already is the release's.
QString manifestLine(const QByteArray& content, const QString& name)
{
    const QString hash = QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex();
    const QString size = QString::number(content.size());
    return QStringList{hash, size, hash, size, name}.join("::");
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
    // The program's log, shown when a case fails.
    QDir().mkpath(root + "/tmp/ov3_update_log");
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
    for (const QFileInfo& log : QDir(root + "/tmp/orvane_update_log").entryInfoList(QDir::Files)) {
        QFile file(log.filePath());
        if (file.open(QIODevice::ReadOnly))
            run.output += QString::fromLocal8Bit(file.readAll());
    }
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

TEST(UpdateProgramTest, UnattendedFinishedStepOneEndsWithZeroAndHandsOver)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // An installed client whose one framework file is already what the release holds.
    const QString contents = root.path() + "/Orvane 3 Client.app/Contents";
    const QByteArray library = "the framework, unchanged";
    QDir().mkpath(contents + "/Frameworks");
    ASSERT_TRUE(testsigning::writeFile(contents + "/Frameworks/libQt5Core.dylib", library));

    const QString updaterDir = contents + "/SharedSupport";
    const QString program = installProgram(updaterDir);

    // The updater release, the same updater and framework, packed and signed as releases are.
    const QString manifest = root.path() + "/update_macosx.ini";
    {
        QSettings ini(manifest, QSettings::IniFormat);
        ini.setValue("client/Frameworks/libQt5Core.dylib._lzma2_",
                     manifestLine(library, "Frameworks/libQt5Core.dylib"));
        ini.setValue("common_client/update.app/Contents/MacOS/update._lzma2_",
                     manifestLine(testsigning::readFile(program), "update.app/Contents/MacOS/update"));
    }
    ASSERT_TRUE(testsigning::signWithDemoKey(manifest));
    const QString packed = manifest + "._lzma2_";
    ASSERT_TRUE(deltapatch::PackContainer(QFile::encodeName(manifest).constData(),
                                          QFile::encodeName(packed).constData(), false));
    TestHttpServer server;
    ASSERT_TRUE(server.listen());
    using Response = TestHttpServer::Response;
    server.setResponse("/files/1234/update_macosx.ini._lzma2_",
                       Response::ok(testsigning::readFile(packed)));
    server.setResponse("/files/1234/update_macosx.ini.sig",
                       Response::ok(testsigning::readFile(manifest + ".sig")));

    {
        QSettings ini(updaterDir + "/update.ini", QSettings::IniFormat);
        ini.setValue("Channel/alpha", server.baseUrl() + "files");
        ini.setValue("update/streams", 2);
    }
    const ProgramRun run = runProgram(program, {"client_macosx", "1234"}, root.path());
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();

    // Handed over: the new updater's arguments, the staged updater and framework, the record of
    // step two with the user's settings.
    const QString temp = root.path() + "/tmp/orvane_temp_0";
    EXPECT_EQ(testsigning::readFile(root.path() + "/tmp/ov3clientupdateargs").toStdString(),
              "--clientupdate\nclient_macosx\n1234\n#\n");
    EXPECT_EQ(testsigning::readFile(temp + "/Frameworks/libQt5Core.dylib").toStdString(),
              library.toStdString());
    EXPECT_TRUE(QFileInfo(temp + "/SharedSupport/update.app/Contents/MacOS/update").isExecutable());
    const QSettings stepTwo(temp + "/SharedSupport/update.ini", QSettings::IniFormat);
    EXPECT_EQ(stepTwo.value("current/type").toString().toStdString(), "client_macosx");
    EXPECT_EQ(stepTwo.value("Channel/alpha").toString().toStdString(),
              (server.baseUrl() + "files").toStdString());
    // Step one keeps the user's settings and drops only its session record.
    const QSettings installed(updaterDir + "/update.ini", QSettings::IniFormat);
    EXPECT_FALSE(installed.contains("current/version"));
    EXPECT_EQ(installed.value("update/streams").toInt(), 2);
}
