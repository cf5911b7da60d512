// Staging the new updater in the temporary directory: patched, unpacked and copied files laid out
// like the installation and checked, executables at 0755, the shared links, the state file for
// step two, the translations; the installation is never touched.
#include "appshelltestenv.h"
#include "configuration.h"
#include "installtree.h"
#include "patchfallback.h"
#include "testdownloads.h"
#include "safereplace.h"
#include "testhttpserver.h"
#include "testtasks.h"
#include "updateinidata.h"
#include "updateselfunziptaskspecification.h"
#include "worklists.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSignalSpy>

#include <functional>

namespace {

using T = TaskSpecification;


// Fixture with an installed client at version 1 and a session directory holding what step one
// fetched: a patch for the updater, a container for the framework and an unchanged translation
// file.
class UpdateSelfUnzipTest : public AppShellTest
{
protected:
    void SetUp() override
    {
        AppShellTest::SetUp();
        m_Install = m_Root->path() + "/Orvane 3 Client.app/Contents";
        m_Temp = m_Tmp + "/orvane_temp_1";
        m_Config.m_InstallDir = m_Install + "/";
        m_Config.m_TempDir = m_Temp;
        ASSERT_TRUE(writeTree(m_Install, {{"SharedSupport/update.app/Contents/MacOS/update", fixture("app_v1"), 0755},
                                          {"Frameworks/libfixture.dylib", fixture("libfixture_v1.dylib"), 0755}}));
        ASSERT_TRUE(writeTree(m_Temp, {{"update_patch_", makePatch(fixture("app_v1"), fixture("app_v2"))},
                                       {"translations/readme.txt", "liesmich\n"}}));
        ASSERT_TRUE(packContainer(fixture("libfixture_v2.dylib"), m_Temp + "/Frameworks/libfixture.dylib._lzma2_"));
        // ov3dir is the install dir with its trailing slash, and the recorded type is
        // update_macosx, which the staged state file must not keep: it is expected to read
        // client_macosx.
        ASSERT_TRUE(UpdateIniData::modify(1234, m_Temp, m_Config.m_InstallDir, "update_macosx"));
        // Translations under updaterDir(), expected later in the temp dir as
        // SharedSupport/translations/update_de.qm.
        ASSERT_TRUE(writeTree(updaterDir() + "/translations", {{"update_de.qm", "de"}}));
        // Three entries: the updater rebuilt from update_patch_, the framework unpacked from its
        // ._lzma2_ container with no patch, and the readme taken as is; each carries the SHA-512
        // of the file it must produce.
        m_List << ReplaceData{"common_client", "update.app/Contents/MacOS/update._lzma2_", sha512Hex(fixture("app_v2")),
                              0, "update.app/Contents/MacOS/update", "update_patch_"}
               << ReplaceData{"client", "Frameworks/libfixture.dylib._lzma2_", sha512Hex(fixture("libfixture_v2.dylib")),
                              0, "Frameworks/libfixture.dylib", ""}
               << ReplaceData{"common_client", "translations/readme.txt", sha512Hex("liesmich\n"), 0, "", ""};
    }

    // Runs one staging task and returns its final state, appending every message the task emitted
    // to messages.
    int run(QStringList *messages, QNetworkAccessManager *network = nullptr)
    {
        UpdateSelfUnzipTaskSpecification task(&m_List, &m_Config, nullptr, 1.0);
        task.setNetworkManager(network);
        QSignalSpy spy(&task, &T::message);
        QSignalSpy ended(&task, &T::canceled), finished(&task, &T::finished);
        // execute() only starts the work; the loop below drives workers and events until the task
        // reports canceled or finished.
        task.execute();
        // Transfers end by events of the test server in this thread; the deadline guards a hang.
        QDeadlineTimer deadline(60000);
        while (ended.isEmpty() && finished.isEmpty() && !deadline.hasExpired()) {
            waitForWorkersAndEvents();
            // With a network manager the test server needs this thread's event loop, so each round
            // also waits up to 20 ms for events.
            if (network)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
        for (const QList<QVariant> &args : spy)
            *messages << args.at(0).toString();
        return task.taskState();
    }

    QString m_Install, m_Temp;
    Configuration m_Config;
    QList<ReplaceData> m_List;
};

TEST_F(UpdateSelfUnzipTest, StagesACheckedUpdaterLaidOutLikeTheInstallation)
{
    // A listing of the installation taken before staging; it must be identical after each pass.
    const QStringList installed = snapshot(m_Install);
    const QString t = m_Temp + "/";
    // Twice: a continued session finds its links and files already there.
    for (int pass = 0; pass < 2; ++pass) {
        QStringList messages;
        ASSERT_EQ(run(&messages), T::TASK_FINISHED) << messages.join("\n").toStdString();
        EXPECT_EQ(readAll(t + "SharedSupport/update.app/Contents/MacOS/update"), fixture("app_v2"));
        EXPECT_EQ(readAll(t + "Frameworks/libfixture.dylib"), fixture("libfixture_v2.dylib"));
        EXPECT_EQ(readAll(t + "SharedSupport/translations/readme.txt"), "liesmich\n");
        EXPECT_EQ(SafeReplace::modeOf(t + "SharedSupport/update.app/Contents/MacOS/update"), 0755);
        EXPECT_EQ(SafeReplace::modeOf(t + "Frameworks/libfixture.dylib"), 0755);
        // Frameworks inside the staged updater bundle is a link to the temp Frameworks directory,
        // where the framework itself was staged.
        EXPECT_EQ(QFileInfo(t + "SharedSupport/update.app/Contents/Frameworks").symLinkTarget(), t + "Frameworks");
        EXPECT_TRUE(QFileInfo(t + "SharedSupport/update.app/Contents/Plugins").isSymLink());
        EXPECT_EQ(readAll(t + "SharedSupport/translations/update_de.qm"), "de");
        EXPECT_EQ(snapshot(m_Install), installed);
        m_List.removeAt(1); // the container is gone; the next pass stages the rest again
    }
    QSettings state(t + "SharedSupport/update.ini", QSettings::IniFormat);
    EXPECT_EQ(state.value("current/version").toInt(), 1234);
    EXPECT_EQ(state.value("current/type").toString(), "client_macosx");
}

TEST_F(UpdateSelfUnzipTest, ABrokenStagedFileOrAMissingStateFailsTheStep)
{
    struct Row {
        const char *what;
        std::function<void(const QString &install, const QString &temp)> spoil;
        QString message;
    };
    // Each row spoils one input after a fresh SetUp: the readme no longer matches its hash, the
    // installed updater is no longer the patch's base, or a file sits where a link must go.
    const QList<Row> rows = {
        {"unchanged copy differs from the manifest",
         [](const QString &, const QString &temp) { writeTree(temp, {{"translations/readme.txt", "falsch"}}); }, ""},
        {"patch for another file",
         [](const QString &install, const QString &) { writeTree(install, {{"SharedSupport/update.app/Contents/MacOS/update", "other", 0755}}); },
         ""},
        {"link place taken by a file",
         [](const QString &, const QString &temp) { writeTree(temp, {{"SharedSupport/update.app/Contents/Plugins", "x"}}); },
         "Could not link '%T/SharedSupport/update.app/Contents/Plugins' to '%T/Plugins'"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // SetUp appends to m_List, so the list is cleared between TearDown and SetUp to keep it at
        // three entries.
        TearDown();
        m_List.clear();
        SetUp();
        row.spoil(m_Install, m_Temp);
        QStringList messages;
        EXPECT_EQ(run(&messages), T::TASK_FAILED) << messages.join("\n").toStdString();
        // Only the link row checks a message; %T in it is replaced with this row's temp dir before
        // it is looked up.
        if (!row.message.isEmpty()) {
            EXPECT_TRUE(messages.contains(QString(row.message).replace("%T", m_Temp))) << messages.join("\n").toStdString();
        }
    }
}

TEST_F(UpdateSelfUnzipTest, FailedPatchGivesWayToTheWholeFileFromTheServer)
{
    const QString key = "update.app/Contents/MacOS/update._lzma2_", path = "/1234/common_client/" + key;
    const QString fellBack = "Patch for " + key + " failed, downloading the whole file";
    struct Row {
        const char *what;
        QByteArray patch;
        bool served;
    };
    // Each patch fails, either because it was made from a base other than the installed updater or
    // because its result's hash differs from the manifest; only the last row gives the server no
    // answer for the whole file.
    const QList<Row> rows = {
        {"patch made for another base", makePatch(fixture("libfixture_v1.dylib"), fixture("app_v2")), true},
        {"patch result differs from the manifest", makePatch(fixture("app_v1"), fixture("libfixture_v2.dylib")), true},
        {"whole file missing as well", makePatch(fixture("app_v1"), fixture("libfixture_v2.dylib")), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        m_List.clear();
        SetUp();
        TestHttpServer server;
        ASSERT_TRUE(server.listen());
        // The channel URL is written to the config ini so the whole file is asked for from this
        // row's server.
        QFile channel(configIni());
        ASSERT_TRUE(channel.open(QIODevice::WriteOnly));
        channel.write("[Channel]\nalpha=" + server.baseUrl().toUtf8() + "\n");
        channel.close();
        Configuration().getUpdateChannel();
        // Version 1234 is the segment that the expected request path /1234/common_client/...
        // carries.
        m_Config.m_Version = 1234;
        ASSERT_TRUE(packContainer(fixture("app_v2"), m_Root->path() + "/update._lzma2_"));
        const QByteArray whole = readAll(m_Root->path() + "/update._lzma2_");
        if (row.served)
            server.setResponse(path, TestHttpServer::Response::ok(whole));
        // Entry 0 gets the hash and size of the packed container, which the downloaded whole file
        // is checked against.
        m_List[0].wholeSha512 = sha512Hex(whole);
        m_List[0].wholeSize = quint64(whole.size());
        // Overwrites the patch from SetUp with this row's broken one.
        ASSERT_TRUE(writeTree(m_Temp, {{"update_patch_", row.patch}}));
        const QStringList installed = snapshot(m_Install);

        QNetworkAccessManager network;
        QStringList messages;
        const int state = run(&messages, &network);
        // The fallback is announced exactly once, and the patch's name is remembered in the temp
        // dir even when the download then fails.
        EXPECT_EQ(messages.count(fellBack), 1) << messages.join("\n").toStdString();
        EXPECT_EQ(PatchFallback::remembered(m_Temp), QSet<QString>{"update_patch_"});
        EXPECT_GT(server.requestCount(path), 0);
        EXPECT_EQ(snapshot(m_Install), installed);
        // Without the whole file the step fails, and the installation is still left as it was.
        if (!row.served) {
            EXPECT_EQ(state, T::TASK_FAILED);
            continue;
        }
        EXPECT_EQ(state, T::TASK_FINISHED) << messages.join("\n").toStdString();
        // With the whole file the updater is staged at version 2 and executable, as in the patched
        // case.
        EXPECT_EQ(readAll(m_Temp + "/SharedSupport/update.app/Contents/MacOS/update"), fixture("app_v2"));
        EXPECT_EQ(readAll(m_Temp + "/Frameworks/libfixture.dylib"), fixture("libfixture_v2.dylib"));
        EXPECT_EQ(SafeReplace::modeOf(m_Temp + "/SharedSupport/update.app/Contents/MacOS/update"), 0755);
    }
}

} // namespace
