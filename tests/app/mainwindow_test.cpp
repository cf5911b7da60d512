// The main window with its real engine: header, details, the boxes and what follows a session.
#include "boxanswerer.h"
#include "mainwindow.h"
#include "processtools.h"
#include "rebootnotifier.h"
#include "sessiontestenv.h"
#include "updateinidata.h"

#include <QEventLoop>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QTranslator>

namespace
{

// Runs the event loop until the window ends the process (or the limit guards against a hang);
// returns the exit code, or -1 when nothing ended it.
int runUntilExit(int limitMs = 20000)
{
    QEventLoop loop;
    // The loop is the timer's context object, so once the loop is destroyed the pending timer is
    // dropped instead of firing on it.
    QTimer::singleShot(limitMs, &loop, [&loop] { loop.exit(-1); });
    return loop.exec();
}

QString details(MainWindow& window)
{
    // Reads the details box's text whether or not the box is shown.
    return window.findChild<QTextEdit*>("outputTextEdit")->toPlainText();
}

} // namespace

class MainWindowTest : public SessionTest
{
protected:
    void TearDown() override
    {
        // Cleared before the base teardown so a test that set unattended mode does not carry it
        // into the next test.
        qunsetenv("OV3_UNATTENDED");
        SessionTest::TearDown();
    }

    // A window whose session runs with the test's root task.
    std::unique_ptr<MainWindow> startSession(Configuration& config, int step)
    {
        makeReady(config, step, 1234);
        auto window = std::make_unique<MainWindow>(&config);
        window->show();
        // Called by name with the default connection type, which on this thread runs the slot
        // directly before the window is returned.
        QMetaObject::invokeMethod(window.get(), "onStartUpdate");
        return window;
    }
};

TEST_F(MainWindowTest, HeaderNamesVersionChannelAndStep)
{
    // The version line appears only for a non-empty version string; channels 0, 1 and 2 read
    // Stable, Beta and Alpha, and steps 0 and 1 read one and two.
    struct Case {
        int channel, step;
        QString version;
        QStringList shown;
    } cases[] = {
        {0, 0, "3.1.4", {"Update to Orvane 3.1.4", "<strong>Stable channel</strong>", "Step one: Updating updater"}},
        {1, 1, "", {"<strong>Beta channel</strong>", "Step two: Updating Orvane client"}},
        {2, 0, "4.0", {"Update to Orvane 4.0", "<strong>Alpha channel</strong>"}},
    };
    for (const Case& c : cases) {
        Configuration config;
        config.m_Channel = c.channel;
        config.m_ClientUpdate = c.step;
        config.m_VersionString = c.version;
        MainWindow window(&config);
        window.updateVersionLabel();
        const QString header = window.findChild<QLabel*>("versionLabel")->text();
        for (const QString& text : c.shown)
            EXPECT_TRUE(header.contains(text)) << header.toStdString();
        EXPECT_EQ(header.contains("Update to Orvane"), !c.version.isEmpty());
        EXPECT_EQ(window.windowTitle(), "Orvane 3 Client Update");
    }
}

TEST_F(MainWindowTest, GermanTranslationIsBuiltAndUsed)
{
    QTranslator german;
    ASSERT_TRUE(german.load(QString(OV3_BINARY_DIR) + "/translations/update_de.qm"));
    QCoreApplication::installTranslator(&german);
    Configuration config;
    config.m_ClientUpdate = 1;
    config.m_VersionString = "3.2";
    MainWindow window(&config);
    window.updateVersionLabel();
    const QString header = window.findChild<QLabel*>("versionLabel")->text();
    // The translator is removed right after the header is read, so the German title checked
    // afterwards must have been set while it was installed.
    QCoreApplication::removeTranslator(&german);
    EXPECT_TRUE(header.contains("Aktualisierung auf Orvane 3.2")) << header.toStdString();
    EXPECT_TRUE(header.contains("Schritt zwei")) << header.toStdString();
    EXPECT_EQ(window.windowTitle(), "Orvane 3 Client-Aktualisierung");
}

TEST_F(MainWindowTest, DetailsShowTheEndOfTheText)
{
    Configuration config;
    MainWindow window(&config);
    window.show();
    // Two hundred lines overflow the details box, so its scroll bar has a range whose end can be
    // checked.
    for (int i = 0; i < 200; ++i)
        QMetaObject::invokeMethod(&window, "onAppendText", Q_ARG(QString, QString("line %1").arg(i)));
    auto* text = window.findChild<QTextEdit*>("outputTextEdit");
    auto* button = window.findChild<QPushButton*>("detailsButton");
    // Measured while the details are closed, to compare with the size hint once they open.
    const int closedHeight = window.sizeHint().height();
    EXPECT_FALSE(text->isVisible());

    button->click();
    runPendingEvents();
    EXPECT_TRUE(text->isVisible());
    EXPECT_GT(window.sizeHint().height(), closedHeight);
    EXPECT_GT(text->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(text->verticalScrollBar()->value(), text->verticalScrollBar()->maximum());

    button->click();
    runPendingEvents();
    EXPECT_FALSE(text->isVisible());
}

TEST_F(MainWindowTest, ClosingDuringASessionAsksFirst)
{
    // No keeps the session running and the test finishes its task itself; Yes aborts it and the
    // process ends with code 0, which is why that case comes last.
    struct Case {
        QMessageBox::StandardButton answer;
        bool stillRunning;
    } cases[] = {{QMessageBox::No, true}, {QMessageBox::Yes, false}}; // the ending one last
    for (const Case& c : cases) {
        Configuration config;
        auto window = startSession(config, 0);
        ASSERT_TRUE(m_Task);
        BoxAnswerer boxes(c.answer);
        int code = -2;
        // The close is posted, so the question box it opens, answered by BoxAnswerer, runs inside
        // the event processing that follows rather than inside this statement.
        QTimer::singleShot(0, window.get(), [&] { window->close(); });
        if (c.stillRunning) {
            runPendingEvents();
            QTest::qWait(50);
            EXPECT_TRUE(m_Task && m_Task->taskState() == TaskSpecification::TASK_RUNNING);
            EXPECT_TRUE(window->isVisible());
            m_Task->finish();
        } else {
            code = runUntilExit();
            EXPECT_EQ(code, 0);
        }
        ASSERT_GE(boxes.m_Seen.size(), 1);
        EXPECT_TRUE(boxes.m_Seen.first().startsWith("Question|<p>Update in progress.</p>"));
        EXPECT_EQ(boxes.m_Seen.size(), 1) << "no cancelled box after a confirmed abort";
        runPendingEvents();
        // Removes the file installIni() names so the next case starts without it.
        QFile::remove(installIni());
    }
}

TEST_F(MainWindowTest, ClosingOutsideASessionDoesNotAsk)
{
    Configuration config;
    MainWindow window(&config);
    window.show();
    BoxAnswerer boxes(QMessageBox::No);
    // close returns true, the event accepted, and no box appears when no session runs.
    EXPECT_TRUE(window.close());
    EXPECT_TRUE(boxes.m_Seen.isEmpty());
}

TEST_F(MainWindowTest, OneCancelledBoxAtATime)
{
    Configuration config;
    auto window = startSession(config, 1);
    BoxAnswerer boxes(QMessageBox::Ok);
    // Both posted before either runs: the second report arrives while the first box is open.
    QMetaObject::invokeMethod(m_Task, [this] { m_Task->fail(); }, Qt::QueuedConnection);
    // Queued behind the failure, this second report arrives while the first cancelled box is open;
    // exactly one box is expected, at most one open at once, the progress bar back at 0 and the
    // window left for the user to close.
    QMetaObject::invokeMethod(window.get(), "onUpdateCanceled", Qt::QueuedConnection);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !boxes.m_Seen.isEmpty(); }, 10000));
    runPendingEvents();
    EXPECT_EQ(boxes.m_Seen, QStringList{"Update|Update cancelled. Push \"Details\" to check reasons."});
    EXPECT_EQ(boxes.m_MostOpen, 1);
    EXPECT_TRUE(details(*window).contains("Update cancelled"));
    EXPECT_EQ(window->findChild<QProgressBar*>("totalProgressBar")->value(), 0);
    EXPECT_TRUE(window->isVisible()) << "the window waits to be closed";
}

// One process ends once: each answer is a case of its own.
struct RebootCase {
    // Attended Yes leaves ov3_force_update in the temporary directory; No, or unattended mode,
    // where no box is shown, leaves ov3_force_update_check.
    QMessageBox::StandardButton answer;
    bool unattended;
    const char* marker;
};

class RebootTest : public MainWindowTest, public ::testing::WithParamInterface<RebootCase>
{
};

TEST_P(RebootTest, AnswerLeavesItsMarkerAndEndsWithTheSession)
{
    const RebootCase c = GetParam();
    if (c.unattended)
        qputenv("OV3_UNATTENDED", "1");
    Configuration config;
    auto window = startSession(config, 1);
    ASSERT_TRUE(m_Task);
    m_Task->m_StopOnCancel = false; // a replacement that runs to its end
    BoxAnswerer boxes(c.answer);
    // As an install command's worker announces it.
    QMetaObject::invokeMethod(RebootNotifier::instance(), "onRebootRequested", Qt::QueuedConnection);
    runPendingEvents();
    ASSERT_TRUE(m_Task);
    // The reboot request asks the task to cancel, but with m_StopOnCancel off the task is still
    // running after the events are processed.
    EXPECT_TRUE(m_Task->isCancelRequested());
    EXPECT_EQ(m_Task->taskState(), TaskSpecification::TASK_RUNNING) << "not cut short";
    EXPECT_TRUE(QFile::exists(m_Tmp + "/" + c.marker));
    EXPECT_EQ(boxes.m_Seen.size(), c.unattended ? 0 : 1);

    // The session then stops by failure, yet the expected exit code is 0 and the details carry no
    // cancelled notice, unlike an unattended failure without a reboot request.
    QTimer::singleShot(0, [this] { m_Task->fail(); });
    EXPECT_EQ(runUntilExit(), 0) << "ends when the session has stopped";
    EXPECT_FALSE(details(*window).contains("Update cancelled")) << "no cancelled notice";
}

INSTANTIATE_TEST_SUITE_P(Answers, RebootTest,
                         ::testing::Values(RebootCase{QMessageBox::Yes, false, "ov3_force_update"},
                                           RebootCase{QMessageBox::No, false,
                                                      "ov3_force_update_check"},
                                           RebootCase{QMessageBox::Yes, true,
                                                      "ov3_force_update_check"}),
                         [](const ::testing::TestParamInfo<RebootCase>& info) {
                             // gtest test names have to be alphanumeric and distinct; the three
                             // cases are named Yes, No and Unattended.
                             if (info.param.unattended)
                                 return std::string("Unattended");
                             return std::string(info.param.answer == QMessageBox::Yes ? "Yes" : "No");
                         });

TEST_F(MainWindowTest, UnattendedSessionEndsTheProcess)
{
    qputenv("OV3_UNATTENDED", "1");
    Configuration config;
    auto window = startSession(config, 1);
    BoxAnswerer boxes(QMessageBox::Ok);
    QTimer::singleShot(0, [this] { m_Task->fail(); });
    // Unattended, a failed session ends the process with code 3, shows no box, still writes the
    // cancelled notice into the details and leaves the update record readable.
    EXPECT_EQ(runUntilExit(), 3);
    EXPECT_TRUE(boxes.m_Seen.isEmpty());
    EXPECT_TRUE(details(*window).contains("Update cancelled"));
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr)) << "record stays";
}

TEST_F(MainWindowTest, StepOneFinishedStartsTheNewUpdater)
{
    Configuration config;
    config.m_VersionString = "";
    auto window = startSession(config, 0);
    m_Task->finish();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 10000))
        << "the window closes after starting the new updater";
    // The argument file holds one value per line: the mode flag, the product, the version 1234
    // given to makeReady, and a final "#".
    EXPECT_EQ(readBytes(m_Tmp + "/ov3clientupdateargs"), "--clientupdate\nclient_macosx\n1234\n#\n");
    EXPECT_TRUE(QFile::exists(m_Tmp + "/update.sh"));
}

TEST_F(MainWindowTest, ForceUpdateMarkersAreClearedInStepOneOnly)
{
    // Each pass recreates both markers; step 0 must delete both and step 1 must leave both.
    for (int step : {0, 1}) {
        writeBytes(m_Tmp + "/ov3_force_update", "");
        writeBytes(m_Tmp + "/ov3_force_update_check", "");
        Configuration config;
        config.m_ClientUpdate = step;
        MainWindow window(&config);
        window.delete_force_update_files();
        EXPECT_EQ(QFile::exists(m_Tmp + "/ov3_force_update"), step == 1);
        EXPECT_EQ(QFile::exists(m_Tmp + "/ov3_force_update_check"), step == 1);
    }
}

TEST_F(MainWindowTest, ImagesAreCompiledIn)
{
    struct Case {
        const char* path;
        const char* format;
        QSize size;
    } cases[] = {{":/orvane_logo", "png", {512, 512}}, {":/orvane_banner", "jpeg", {468, 60}}};
    for (const Case& c : cases) {
        // QImageReader reads format and size from the header of the compiled-in resource.
        QImageReader reader(c.path);
        EXPECT_EQ(reader.format(), c.format);
        EXPECT_EQ(reader.size(), c.size);
    }
}

TEST_F(MainWindowTest, StepTwoFinishedRepairsLinksAndStartsTheClientFromTheInstallation)
{
    // An installed client whose executable leaves a mark, and the updater installed in it,
    // whose launcher leaves one too before it does its work.
    const QString contents = m_Root->path() + "/Applications/Orvane 3 Client.app/Contents/";
    const QString started = m_Root->path() + "/client started";
    const QString launched = m_Root->path() + "/installed launcher used";
    const QString installedMacOS = contents + "SharedSupport/update.app/Contents/MacOS/";
    QDir().mkpath(contents + "MacOS");
    QDir().mkpath(contents + "Frameworks");
    QDir().mkpath(installedMacOS);
    writeBytes(contents + "Frameworks/libQt5Core.dylib", "lib");
    writeBytes(contents + "MacOS/Orvane 3 Client", "#!/bin/sh\ntouch '" + started.toUtf8() + "'\n");
    // The installed launcher's script leaves its mark and then execs the real bundle launcher with
    // the same arguments, so the start still happens and the test can tell it went through the
    // installed copy.
    writeBytes(installedMacOS + "open", "#!/bin/sh\ntouch '" + launched.toUtf8() + "'\nexec '" +
                                            ProcessTools::bundleLauncher().toUtf8() + "' \"$@\"\n");
    // Owner execute is added to the existing permissions so both scripts can run.
    for (const QString& script : {contents + "MacOS/Orvane 3 Client", installedMacOS + "open"})
        QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
    // Records a session for version 1234 with session directory 0, the installed Contents
    // directory and the product client_macosx; the assert on config.m_InstallDir below shows the
    // session took its directory from this record.
    ASSERT_TRUE(UpdateIniData::modify(1234, makeSessionDir(0), contents, "client_macosx"));

    Configuration config;
    auto window = startSession(config, 1);
    ASSERT_EQ(config.m_InstallDir, contents);
    m_Task->finish();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 10000));
    // After success the session's temporary directory is gone, the client's mark is awaited since
    // it appears later, and the updater's Frameworks link points at the client's own library.
    EXPECT_FALSE(QFileInfo::exists(m_Tmp + "/orvane_temp_0"));
    EXPECT_TRUE(waitForFile(started));
    EXPECT_TRUE(QFile::exists(launched));
    const QString link = contents + "SharedSupport/update.app/Contents/Frameworks/libQt5Core.dylib";
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), contents + "Frameworks/libQt5Core.dylib");
    EXPECT_TRUE(details(*window).contains("Update successfully finished"));
}
