// The session engine against real temporary directories and a real update.ini.
#include "rollbackdata.h"
#include "rollbackjournalfile.h"
#include "safereplace.h"
#include "sessiontestenv.h"
#include "updateinidata.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>

#include <unistd.h>

namespace
{

// Everything the engine reports, in a form the cases compare.
struct EngineRecord
{
    // Connects every signal at once so that reports from initialize and from the session are all
    // kept. downloadProgress is kept only as 'done/total', for example "0/0".
    explicit EngineRecord(UpdateEngine& engine)
    {
        QObject::connect(&engine, &UpdateEngine::message, [this](QString m) { messages << m; });
        QObject::connect(&engine, &UpdateEngine::error, [this](QString m) { errors << m; });
        QObject::connect(&engine, &UpdateEngine::fatalError, [this](QString m) { fatal << m; });
        QObject::connect(&engine, &UpdateEngine::updateFinished, [this] { ++finished; });
        QObject::connect(&engine, &UpdateEngine::updateCanceled, [this] { ++canceled; });
        QObject::connect(&engine, &UpdateEngine::downloadProgress,
                         [this](qulonglong d, qulonglong t, qulonglong, bool) {
                             progress << QString("%1/%2").arg(d).arg(t);
                         });
    }
    QStringList messages, errors, fatal, progress;
    int finished = 0, canceled = 0;
};

} // namespace

// Uses the session fixture unchanged; its root task factory sets m_Task for each session.
class UpdateEngineTest : public SessionTest
{
};

TEST_F(UpdateEngineTest, SessionEndsAsItsRootTaskEnds)
{
    // Three ways a started session can end: the root task finishes, the root task fails, or the
    // engine is told to cancel.
    enum End { Finish, Fail, UserCancel };
    // recordKept says whether the session record in update.ini survives the end; only the finished
    // row expects it gone.
    struct Case {
        const char* name;
        End end;
        int state;
        int finished, canceled;
        bool abortLine;
        bool recordKept;
    } cases[] = {
        {"finished", Finish, UpdateEngine::FINISHED, 1, 0, false, false},
        {"failed", Fail, UpdateEngine::CANCELED, 0, 1, false, true},
        {"cancelled by the user", UserCancel, UpdateEngine::CANCELED, 0, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configuration config;
        // Step zero, with target version 1234.
        makeReady(config, 0, 1234);
        UpdateEngine engine(&config, nullptr);
        EngineRecord record(engine);
        ASSERT_TRUE(engine.initialize());
        EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);
        EXPECT_TRUE(engine.isSessionActive());
        ASSERT_TRUE(engine.startUpdate());
        EXPECT_EQ(engine.state(), UpdateEngine::RUNNING);
        // The factory has run by now; m_Task is a QPointer, so it would be null had the task been
        // deleted.
        ASSERT_TRUE(m_Task);
        // These totals are set so that any poll would report them; the single expected "0/0"
        // therefore shows that no poll ran.
        m_Task->m_Downloading = true;
        m_Task->m_Total = 100;
        if (c.end == Finish)
            m_Task->finish();
        else if (c.end == Fail)
            m_Task->fail();
        else
            engine.cancelUpdate();
        // Delivers the queued signals of the ending so that state and reports are settled before
        // the checks.
        runPendingEvents();

        EXPECT_EQ(engine.state(), c.state);
        EXPECT_FALSE(engine.isSessionActive());
        EXPECT_EQ(record.finished, c.finished);
        EXPECT_EQ(record.canceled, c.canceled);
        EXPECT_EQ(record.messages.contains("User aborted update"), c.abortLine);
        EXPECT_EQ(record.messages.contains("Update successfully finished"), c.end == Finish);
        // The poll had no second to run: only the closing all-zero report.
        EXPECT_EQ(record.progress, QStringList{"0/0"});
        // Every output argument is null, so only the returned bool is compared: whether a record
        // is still there.
        EXPECT_EQ(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr), c.recordKept);
        EXPECT_TRUE(QFileInfo(config.m_TempDir).isDir()) << "step one keeps the new updater";
        // A failed or canceled engine is reset before the next row, and the reset must return it
        // to PRE_INIT.
        if (c.end != Finish) {
            engine.resetAfterCancel();
            EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
        }
        // Removing update.ini keeps one row's record from reaching the next row.
        QFile::remove(installIni());
    }
}

TEST_F(UpdateEngineTest, PollReportsTheTreeDownloadsEachSecond)
{
    Configuration config;
    makeReady(config, 1, 5);
    UpdateEngine engine(&config, nullptr);
    QSignalSpy progress(&engine, &UpdateEngine::downloadProgress);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    m_Task->m_Downloading = true;
    m_Task->m_Done = 300;
    m_Task->m_Total = 1000;
    m_Task->m_Speed = 70;
    // A progress signal must arrive within three seconds; cancelling afterwards ends the session
    // before TearDown.
    ASSERT_TRUE(progress.wait(3000));
    // The four arguments are done, total, speed and the downloading flag, matching the values set
    // on the root task.
    EXPECT_EQ(progress.first(), (QList<QVariant>{300ULL, 1000ULL, 70ULL, true}));
    engine.cancelUpdate();
    runPendingEvents();
}

TEST_F(UpdateEngineTest, NoRootTaskIsAFailureNotASuccess)
{
    // Clears the factory that SetUp installed, so startUpdate finds no root task.
    UpdateEngine::setRootTaskFactory(nullptr);
    Configuration config;
    makeReady(config, 1, 5);
    UpdateEngine engine(&config, nullptr);
    EngineRecord record(engine);
    ASSERT_TRUE(engine.initialize());
    // startUpdate returns false, and the session must be reported as canceled with one error,
    // never as finished.
    EXPECT_FALSE(engine.startUpdate());
    runPendingEvents();
    EXPECT_EQ(record.finished, 0);
    EXPECT_EQ(record.canceled, 1);
    EXPECT_EQ(record.errors.size(), 1);
    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
}

// A recorded session for the target version is reused; one for an older version is deleted with
// its files. Links inside it must be removed as links, so the file outside must remain.
TEST_F(UpdateEngineTest, RecordedSessionIsContinuedOrCleared)
{
    struct Case {
        const char* name;
        int recorded, target;
        bool continued;
    } cases[] = {{"same version", 77, 77, true}, {"older version", 76, 77, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The leftover directory holds a partial download, a link to a directory outside it and a
        // dangling link.
        const QString old = makeSessionDir(4);
        ASSERT_TRUE(writeBytes(old + "/downloaded.bin", "partial"));
        QDir().mkpath(m_Root->path() + "/outside");
        ASSERT_TRUE(writeBytes(m_Root->path() + "/outside/keep.txt", "keep"));
        ASSERT_TRUE(QFile::link(m_Root->path() + "/outside", old + "/linked dir"));
        ASSERT_TRUE(QFile::link(old + "/gone", old + "/dangling"));
        // Records version, session directory, install directory and a product name, next to a user
        // setting in another group that must survive.
        ASSERT_TRUE(UpdateIniData::modify(c.recorded, old, "/install/Contents/", "update_macosx"));
        writeInstallIni("Channel", "beta", true);

        Configuration config;
        makeReady(config, 0, c.target);
        UpdateEngine engine(&config, nullptr);
        EngineRecord record(engine);
        ASSERT_TRUE(engine.initialize());

        // Continuing means the engine takes the recorded directory as its temp dir.
        EXPECT_EQ(config.m_TempDir == old, c.continued);
        EXPECT_EQ(QFile::exists(old + "/downloaded.bin"), c.continued);
        EXPECT_EQ(QFileInfo(old).exists(), c.continued);
        EXPECT_TRUE(QFile::exists(m_Root->path() + "/outside/keep.txt")) << "links not followed";
        if (c.continued) {
            EXPECT_TRUE(record.messages.contains("Previous update session for v. 77 found"));
            EXPECT_EQ(config.m_InstallDir, "/install/Contents/");
        } else {
            EXPECT_EQ(record.messages, (QStringList{"Cleanup previous session (v. 76, " + old +
                                                        ") files...",
                                                    "Ok"}));
            // When the old session is cleared, a new directory is made, and it must pass the
            // engine's own session-dir check.
            EXPECT_TRUE(UpdateEngine::isSessionTempDir(config.m_TempDir)) << config.m_TempDir.toStdString();
        }
        // Either way the record then names version 77 and the temp dir now in use.
        EXPECT_EQ(readInstallIni("current/version").toInt(), 77);
        EXPECT_EQ(readInstallIni("current/dir").toString(), config.m_TempDir);
        EXPECT_EQ(readInstallIni("Channel/beta").toBool(), true) << "the user's channel stays";
        // Resets the temp tree and update.ini so that the second row starts empty.
        QDir(m_Tmp).removeRecursively();
        QDir().mkpath(m_Tmp);
        QFile::remove(installIni());
    }
}

// The undo must run only when the killed session's own update.ini points at this installation,
// whether or not the installed record names that session.
TEST_F(UpdateEngineTest, AKilledReplacementOfThisInstallationIsUndoneFirst)
{
    // A session killed while it replaced a file: the file holds the new content, its backup the
    // old one, and the journal on disk names both.
    struct Case {
        const char* name;
        bool recorded;      // in the installed update.ini, for another version
        bool ours;          // the killed session's own record names this installation
        bool undone;
    } cases[] = {{"recorded, of another version", true, true, true},
                 {"not recorded (after a fresh step one)", false, true, true},
                 {"of another installation", false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString killed = makeSessionDir(3), file = m_Root->path() + "/installed.dylib";
        const QString backup = SafeReplace::backupPath(file);
        ASSERT_TRUE(writeBytes(file, "old") && writeBytes(killed + "/new", "new"));
        {
            // Entries go in the order a replacement runs: the rename is journaled before the
            // backup link is made, and the create before the new file is moved over. The scope
            // closes the journal before the engine reads it.
            RollbackJournalFile journal(RollbackJournalFile::pathIn(killed));
            ASSERT_NE(journal.append(RollbackData(RollbackData::FILE_RENAME, file, backup)), 0u);
            ASSERT_TRUE(SafeReplace::linkNoReplace(file, backup));
            ASSERT_NE(journal.append(RollbackData(RollbackData::FILE_CREATE, file)), 0u);
            ASSERT_TRUE(SafeReplace::renameOver(killed + "/new", file));
        }
        // The killed session's own record of which installation it served; "ours" uses
        // updaterDir() + "../", the same directory the installed record is given.
        QDir().mkpath(killed + "/SharedSupport");
        QSettings(killed + "/SharedSupport/update.ini", QSettings::IniFormat)
            .setValue("current/ov3dir", c.ours ? updaterDir() + "../" : "/elsewhere/Contents/");
        if (c.recorded)
            ASSERT_TRUE(UpdateIniData::modify(76, killed, updaterDir() + "../", "client_macosx"));

        Configuration config;
        makeReady(config, 0, 77);
        UpdateEngine engine(&config, nullptr);
        EngineRecord record(engine);
        ASSERT_TRUE(engine.initialize());

        // Undone means the old content is back, the backup path is free and the journal is gone;
        // otherwise all three stay as the kill left them.
        EXPECT_EQ(readBytes(file), c.undone ? "old" : "new");
        EXPECT_EQ(SafeReplace::occupied(backup), !c.undone);
        EXPECT_EQ(QFile::exists(RollbackJournalFile::pathIn(killed)), !c.undone);
        EXPECT_EQ(record.messages.contains("Undoing the file updates of the interrupted update in " + killed),
                  c.undone);
        QDir(m_Tmp).removeRecursively();
        QDir().mkpath(m_Tmp);
        QFile::remove(installIni());
        QFile::remove(file);
        QFile::remove(backup);
    }
}

// Each record points at a directory the engine must not treat as a session dir. Neither initialize
// nor step-two cleanup may delete anything in it or behind a link to it.
TEST_F(UpdateEngineTest, RecordOfADirectoryNotOursTouchesNothing)
{
    struct Case {
        const char* name;
        QString dir; // relative to the case's root directory
        bool link;
        bool foreignOwner;
    } cases[] = {
        {"wrong name", "tmp dir é/mydata", false, false},
        {"nested below temp", "tmp dir é/sub/orvane_temp_3", false, false},
        {"outside temp", "orvane_temp_2", false, false},
        {"link named like ours", "tmp dir é/orvane_temp_5", true, false},
        {"owned by another user", "tmp dir é/orvane_temp_6", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreignOwner && ::geteuid() != 0)
            continue; // only root can give a directory away
        const QString victim = m_Root->path() + "/victim";
        QDir().mkpath(victim);
        ASSERT_TRUE(writeBytes(victim + "/precious.txt", "mine"));
        const QString recorded = m_Root->path() + "/" + c.dir;
        // Creates only the parent, so the recorded path itself can become either a link or a
        // directory.
        QDir().mkpath(QFileInfo(recorded).absolutePath());
        if (c.link) {
            ASSERT_TRUE(QFile::link(victim, recorded));
        } else {
            QDir().mkpath(recorded);
            ASSERT_TRUE(writeBytes(recorded + "/precious.txt", "mine"));
            if (c.foreignOwner) {
                // Gives the directory to a different user and group id, which needs root.
                ASSERT_EQ(::chown(QFile::encodeName(recorded).constData(), 65534, 65534), 0);
            }
        }
        ASSERT_TRUE(UpdateIniData::modify(9, recorded, "", "update_macosx"));

        Configuration config;
        makeReady(config, 0, 10);
        UpdateEngine engine(&config, nullptr);
        ASSERT_TRUE(engine.initialize());
        // The engine must make a fresh session dir instead of taking the recorded one.
        EXPECT_NE(config.m_TempDir, recorded);
        EXPECT_TRUE(UpdateEngine::isSessionTempDir(config.m_TempDir));
        EXPECT_TRUE(QFile::exists(recorded + "/precious.txt"));
        EXPECT_TRUE(QFile::exists(victim + "/precious.txt"));

        // The same record at the end of step two removes nothing either.
        ASSERT_TRUE(UpdateIniData::modify(10, recorded, "", "client_macosx"));
        // Switching the configuration to step two makes cleanup take its step-two path for the
        // same record.
        config.m_ClientUpdate = 1;
        engine.cleanup();
        EXPECT_TRUE(QFile::exists(recorded + "/precious.txt"));
        EXPECT_TRUE(QFile::exists(victim + "/precious.txt"));
        QFile::remove(installIni());
    }
}

// The step-two record names a session dir with nested links, a dangling link, a hidden file and a
// link outside. Cleanup must remove the whole dir and the args file, but nothing the links point
// to.
TEST_F(UpdateEngineTest, StepTwoCleanupLeavesNothingBehind)
{
    const QString dir = makeSessionDir(0);
    QDir().mkpath(dir + "/SharedSupport/update.app/Contents/MacOS");
    QDir().mkpath(dir + "/Frameworks");
    ASSERT_TRUE(writeBytes(dir + "/Frameworks/libQt5Core.dylib", "lib"));
    ASSERT_TRUE(writeBytes(dir + "/.hidden", "h"));
    ASSERT_TRUE(QFile::link(dir + "/Frameworks",
                            dir + "/SharedSupport/update.app/Contents/Frameworks"));
    ASSERT_TRUE(QFile::link("../missing", dir + "/SharedSupport/dangling"));
    const QString outside = m_Root->path() + "/installed";
    QDir().mkpath(outside);
    ASSERT_TRUE(writeBytes(outside + "/keep", "k"));
    ASSERT_TRUE(QFile::link(outside, dir + "/outside link"));
    // A file in the temp directory that step-two cleanup must also delete.
    ASSERT_TRUE(writeBytes(m_Tmp + "/ov3clientupdateargs", "--clientupdate\n"));
    ASSERT_TRUE(UpdateIniData::modify(8, dir, outside + "/", "client_macosx"));

    Configuration config;
    makeReady(config, 1, 8);
    UpdateEngine engine(&config, nullptr);
    EngineRecord record(engine);
    engine.cleanup();

    EXPECT_FALSE(QFileInfo(dir).exists()) << "links removed as links, then the directory";
    EXPECT_FALSE(QFile::exists(m_Tmp + "/ov3clientupdateargs"));
    EXPECT_TRUE(QFile::exists(outside + "/keep"));
    EXPECT_EQ(record.messages, (QStringList{"Remove temporary files...", "Temporary files removed."}));
}

// Step-one cleanup drops only the current-session keys. update.ini stays while other groups remain
// in it and is removed once nothing is left.
TEST_F(UpdateEngineTest, StepOneCleanupKeepsTheUsersSettings)
{
    struct Case {
        const char* name;
        bool settings;
    } cases[] = {{"with settings", true}, {"record only", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(UpdateIniData::modify(3, makeSessionDir(1), "", "update_macosx"));
        if (c.settings) {
            writeInstallIni("update", "proxy", "http://proxy.lan:8080");
            writeInstallIni("Channel", "alpha", "http://alpha.lan/files");
        }
        Configuration config;
        makeReady(config, 0, 3);
        UpdateEngine engine(&config, nullptr);
        engine.cleanup();
        EXPECT_FALSE(readInstallIni("current/version").isValid());
        EXPECT_EQ(QFile::exists(installIni()), c.settings) << "an emptied file goes";
        if (c.settings) {
            EXPECT_EQ(readInstallIni("update/proxy").toString(), "http://proxy.lan:8080");
            EXPECT_EQ(readInstallIni("Channel/alpha").toString(), "http://alpha.lan/files");
        }
        QFile::remove(installIni());
    }
}

// Each setting either sets the network manager's proxy or raises a fatal error. A URL with no port
// expects 3128, while a non-numeric port or a missing scheme is invalid.
TEST_F(UpdateEngineTest, ProxySetting)
{
    struct Case {
        QString setting;
        QNetworkProxy::ProxyType type;
        QString host;
        int port;
        bool fatal;
    } cases[] = {
        {"", QNetworkProxy::NoProxy, "", 0, false},
        {"http://proxy.lan", QNetworkProxy::HttpProxy, "proxy.lan", 3128, false},
        {"http://proxy.lan:8080", QNetworkProxy::HttpProxy, "proxy.lan", 8080, false},
        {"http://proxy.lan:port", QNetworkProxy::NoProxy, "", 0, true},
        {"proxy.lan:8080", QNetworkProxy::NoProxy, "", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting.toStdString());
        writeInstallIni("update", "proxy", c.setting);
        Configuration config;
        makeReady(config, 0, 3);
        UpdateEngine engine(&config, nullptr);
        EngineRecord record(engine); // connected after construction, as the window does
        // The record was connected after construction, so it sees the fatal report only if that
        // report comes once events run.
        runPendingEvents();
        const auto* network = engine.findChild<QNetworkAccessManager*>();
        ASSERT_TRUE(network);
        if (c.fatal) {
            EXPECT_EQ(record.fatal, QStringList{"'" + c.setting + "' is an invalid proxy specification"});
            // initialize then refuses and must not write a session record.
            EXPECT_FALSE(engine.initialize());
            EXPECT_FALSE(readInstallIni("current/version").isValid()) << "no session recorded";
        } else {
            EXPECT_TRUE(record.fatal.isEmpty());
            EXPECT_EQ(network->proxy().type(), c.type);
            EXPECT_EQ(network->proxy().hostName(), c.host);
            // The port is checked only in rows that expect a proxy.
            if (c.port) {
                EXPECT_EQ(network->proxy().port(), c.port);
            }
        }
        QFile::remove(installIni());
    }
}

TEST_F(UpdateEngineTest, UnwritableStateFileIsAnErrorAndTheSessionDoesNotStart)
{
    ASSERT_TRUE(QDir().mkpath(installIni())); // a directory where the file belongs
    Configuration config;
    makeReady(config, 0, 3);
    UpdateEngine engine(&config, nullptr);
    EngineRecord record(engine);
    // initialize must fail with the write-permission error and leave the engine in PRE_INIT.
    EXPECT_FALSE(engine.initialize());
    EXPECT_EQ(record.errors, QStringList{"Failed to write update.ini. The updater does not seem to "
                                         "have the required write permissions."});
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    // rmdir is enough, since the path is an empty directory here.
    QDir().rmdir(installIni());
}

// removeOldFiles must delete _old_update and _old_libqjpeg.so but keep _old_other, and must accept
// a missing directory. removeQt4Files must remove QtCore.framework and the QtGui link while
// keeping QtWidgets.
TEST_F(UpdateEngineTest, LeftoversOfOlderVersionsAreRemoved)
{
    const QString updater = m_Root->path() + "/Contents/SharedSupport/";
    const QString frameworks = m_Root->path() + "/Contents/Frameworks/";
    QDir().mkpath(updater + "update.app/Contents/Frameworks");
    QDir().mkpath(frameworks + "QtCore.framework/Versions");
    QDir().mkpath(frameworks + "QtWidgets.framework");
    ASSERT_TRUE(writeBytes(updater + "_old_update", "x"));
    ASSERT_TRUE(writeBytes(updater + "_old_libqjpeg.so", "x"));
    ASSERT_TRUE(writeBytes(updater + "_old_other", "x"));
    // The relative link points at a framework that was never created, so it dangles; only
    // isSymLink can tell whether it was removed.
    ASSERT_TRUE(QFile::link("../../../../Frameworks/QtGui.framework",
                            updater + "update.app/Contents/Frameworks/QtGui.framework"));

    UpdateEngine::removeOldFiles(updater);
    UpdateEngine::removeOldFiles(m_Root->path() + "/does not exist");
    UpdateEngine::removeQt4Files(updater);

    EXPECT_FALSE(QFile::exists(updater + "_old_update"));
    EXPECT_FALSE(QFile::exists(updater + "_old_libqjpeg.so"));
    EXPECT_TRUE(QFile::exists(updater + "_old_other"));
    EXPECT_FALSE(QFileInfo::exists(frameworks + "QtCore.framework"));
    EXPECT_TRUE(QFileInfo::exists(frameworks + "QtWidgets.framework"));
    EXPECT_FALSE(QFileInfo(updater + "update.app/Contents/Frameworks/QtGui.framework").isSymLink());
}
