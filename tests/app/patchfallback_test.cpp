// A patch that cannot be used does not fail the update: work lists compiled from a real manifest,
// files fetched from the test server and installed, with the app's patch broken in every way
// that matters. The whole file takes its place, and only when that fails too is the
// installation rolled back; a continued session fetches the whole file directly.
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "installtree.h"
#include "makedownloadreplacelistfunc.h"
#include "networktestenv.h"
#include "patchfallback.h"
#include "safereplace.h"
#include "testdownloads.h"
#include "worklists.h"

#include <QNetworkAccessManager>
#include <QSettings>
#include <QSignalSpy>
#include <QThreadPool>

#include <functional>

using Response = TestHttpServer::Response;
using T = TaskSpecification;

namespace {

// VERSION is both the configured client version and the first segment of each server path, so a
// file is requested at "/320/client/<name>".
const int VERSION = 320;
// The "._lzma2_" key names the compressed whole file and the "_patch_" key names the patch. The
// manifest maps both to the same install path.
const QString APP = "MacOS/ov3client_mac", APP_WHOLE = "MacOS/ov3client_mac._lzma2_",
              APP_PATCH = "MacOS/ov3client_mac_patch_";
const QString LIB = "Frameworks/libfixture.dylib", LIB_WHOLE = "Frameworks/libfixture.dylib._lzma2_",
              LIB_PATCH = "Frameworks/libfixture.dylib_patch_";
// The tests count this exact text. It names the whole-file key, not the patch, and a case passes
// when it appears once.
const QString FELL_BACK = "Patch for " + APP_WHOLE + " failed, downloading the whole file";

// What the server offers for the app; the library always has a good patch.
struct Release
{
    // By default the patch is valid from app_v1 to app_v2, carries its true hash and is served.
    // Each test row spoils one or more of these fields.
    QByteArray appPatch = makePatch(fixture("app_v1"), fixture("app_v2"));
    QString appPatchSha = sha512Hex(appPatch); // what the manifest says the patch hashes to
    bool servePatch = true;
    // Each test row sets this to m_AppWhole before spoiling, so only a spoiler can leave the
    // container unserved or damaged.
    QByteArray appWhole;                       // the container; empty: the server has none
};

struct Outcome
{
    // The state stays TASK_IDLE when compiling the work lists fails, because runSession returns
    // before any task runs.
    int state = T::TASK_IDLE;
    QStringList messages;
    WorkLists lists;
};

// Joins manifest fields with "::". publish passes five fields: the hash of the served file, its
// byte size, the hash of a fixture, "0", and the install path. The fixture is the unpacked v2 file
// for whole-file entries and the v1 base for patches.
QString entry(const QStringList &fields)
{
    return fields.join("::");
}

// Each test gets a fresh install tree of v1 files and a session directory. publish writes the
// manifest and fills the server, and runSession drives compile, download and replace against them.
class PatchFallbackTest : public NetworkTest
{
protected:
    void SetUp() override
    {
        NetworkTest::SetUp();
        m_Temp = path("session");
        m_Install = path("Client.app/Contents");
        m_Config.m_Version = VERSION;
        m_Config.m_TempDir = m_Temp;
        // m_Install has no trailing slash while the configured install directory has one; the
        // tests build file paths as m_Install + "/".
        m_Config.m_InstallDir = m_Install + "/";
        m_Config.m_ClientUpdate = 1;
        ASSERT_TRUE(writeTree(m_Install, {{APP, fixture("app_v1"), 0755},
                                          {LIB, fixture("libfixture_v1.dylib"), 0644},
                                          {"Resources/readme.txt", "old\n", 0644}}));
        ASSERT_TRUE(packContainer(fixture("app_v2"), path("app._lzma2_")));
        m_AppWhole = readAll(path("app._lzma2_"));
        // An empty container would make publish skip serving the app's whole file, so later checks
        // would test the wrong case.
        ASSERT_FALSE(m_AppWhole.isEmpty());
        ASSERT_TRUE(QDir().mkpath(m_Temp));
    }

    // Publishes the release: its manifest in the session directory, its files on the server.
    void publish(const Release &r)
    {
        // Clearing the server first means a re-publish offers only this release's files.
        m_Server.clear();
        const QByteArray libPatch = makePatch(fixture("libfixture_v1.dylib"), fixture("libfixture_v2.dylib"));
        ASSERT_FALSE(libPatch.isEmpty() || r.appPatch.isEmpty());
        ASSERT_TRUE(packContainer(fixture("libfixture_v2.dylib"), path("lib._lzma2_")));
        const QByteArray libWhole = readAll(path("lib._lzma2_"));
        // ini.clear() drops the entries of an earlier publish, because the continued session
        // rewrites the same file.
        QSettings ini(m_Temp + "/ov3_client_macosx.ini", QSettings::IniFormat);
        ini.clear();
        ini.beginGroup("client");
        // The manifest lists both the whole file and the patch for the app in every case.
        // servePatch and appWhole change only what the server offers.
        ini.setValue(APP_WHOLE, entry({sha512Hex(m_AppWhole), QString::number(m_AppWhole.size()),
                                       sha512Hex(fixture("app_v2")), "0", APP}));
        // A spoiler can leave appPatchSha stale, so the download never matches, or set it to the
        // hash of a bad patch, so the download passes and the failure comes later.
        ini.setValue(APP_PATCH, entry({r.appPatchSha, QString::number(r.appPatch.size()),
                                       sha512Hex(fixture("app_v1")), "0", APP}));
        ini.setValue(LIB_WHOLE, entry({sha512Hex(libWhole), QString::number(libWhole.size()),
                                       sha512Hex(fixture("libfixture_v2.dylib")), "0", LIB}));
        ini.setValue(LIB_PATCH, entry({sha512Hex(libPatch), QString::number(libPatch.size()),
                                       sha512Hex(fixture("libfixture_v1.dylib")), "0", LIB}));
        ini.endGroup();
        ini.sync();
        // ASSERT_* in a void helper returns only from publish; the calling test keeps running.
        ASSERT_EQ(ini.status(), QSettings::NoError);
        serve(LIB_PATCH, libPatch);
        serve(LIB_WHOLE, libWhole);
        // With servePatch false or appWhole empty, no response is set for that path.
        if (r.servePatch)
            serve(APP_PATCH, r.appPatch);
        if (!r.appWhole.isEmpty())
            serve(APP_WHOLE, r.appWhole);
    }

    void serve(const QString &name, const QByteArray &data)
    {
        m_Server.setResponse(serverPath(name), Response::ok(data));
    }
    static QString serverPath(const QString &name)
    {
        // For example, serverPath(APP_PATCH) gives "/320/client/MacOS/ov3client_mac_patch_".
        return QString("/%1/client/%2").arg(VERSION).arg(name);
    }
    int requests(const QString &name) const { return m_Server.requestCount(serverPath(name)); }

    // The steps of a client session from the work lists to the replaced files, each to its end.
    Outcome runSession()
    {
        Outcome out;
        MakeDownloadReplaceListFunc compile(&m_Config, &out.lists);
        QObject::connect(&compile, &ASyncFunc::message, [&](const QString &m) { out.messages << m; });
        // Work lists are compiled from the manifest in m_Temp; on failure out.state stays
        // TASK_IDLE.
        if (!compile.run())
            return out;
        DownloadFileListTaskSpecification downloads(&out.lists.downloads, &m_Manager, &m_Config, nullptr, 1.0);
        out.state = runTask(&downloads, &out.messages);
        if (out.state != T::TASK_FINISHED)
            return out;
        // The replacement step reads the replacements that compile filled, after the downloads
        // have finished.
        FileReplaceListTaskSpecification replace(&out.lists.replacements, &m_Config, nullptr, 1.0);
        // The replacement step gets the network manager too. When a patch fails only while being
        // applied, the whole file has to be fetched during this step.
        replace.setNetworkManager(&m_Manager);
        out.state = runTask(&replace, &out.messages);
        return out;
    }

    int runTask(T *task, QStringList *messages)
    {
        QObject::connect(task, &T::message, [messages](const QString &m) { *messages << m; });
        task->execute();
        // If the wait times out the expectation fails, but taskState is still returned below.
        EXPECT_TRUE(waitUntil([&]() { return task->taskState() != T::TASK_RUNNING; }));
        // Worker threads may outlive the state change, and queued message signals arrive only when
        // events are processed. Both must finish before the caller reads messages or files.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        return task->taskState();
    }

    QString m_Temp, m_Install;
    QByteArray m_AppWhole;
    Configuration m_Config;
    QNetworkAccessManager m_Manager;
};

TEST_F(PatchFallbackTest, BrokenPatchGivesWayToTheWholeFile)
{
    const QByteArray good = makePatch(fixture("app_v1"), fixture("app_v2"));
    QByteArray corrupted = good;
    // Inverting every bit of the middle byte keeps the size. For 1000 bytes, byte 500 changes.
    corrupted[corrupted.size() / 2] = char(~corrupted[corrupted.size() / 2]);
    struct Row
    {
        const char *what;
        std::function<void(Release &)> spoil;
    };
    // Only the app's patch is spoiled, while the library's patch stays good. Each row must still
    // end with app_v2 installed from its whole file.
    const QList<Row> rows = {
        {"patch missing on the server", [](Release &r) { r.servePatch = false; }},
        {"patch arrives damaged every time", [](Release &r) { r.appPatch = "not the patch"; }},
        {"corrupted patch, published with its hash",
         [&](Release &r) { r.appPatch = corrupted; r.appPatchSha = sha512Hex(corrupted); }},
        {"patch made for another base",
         [](Release &r) {
             r.appPatch = makePatch(fixture("libfixture_v1.dylib"), fixture("app_v2"));
             r.appPatchSha = sha512Hex(r.appPatch);
         }},
        {"patch result differs from the manifest",
         [](Release &r) {
             r.appPatch = makePatch(fixture("app_v1"), fixture("libfixture_v2.dylib"));
             r.appPatchSha = sha512Hex(r.appPatch);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row resets the session directory and the v1 files, so remembered patches and
        // downloads from the previous row cannot carry over.
        QDir(m_Temp).removeRecursively();
        QDir().mkpath(m_Temp);
        ASSERT_TRUE(writeTree(m_Install, {{APP, fixture("app_v1"), 0755}, {LIB, fixture("libfixture_v1.dylib"), 0644}}));
        Release release;
        release.appWhole = m_AppWhole;
        row.spoil(release);
        publish(release);

        const Outcome out = runSession();
        const QString log = out.messages.join("\n");
        EXPECT_EQ(out.state, T::TASK_FINISHED) << log.toStdString();
        EXPECT_EQ(readAll(m_Install + "/" + APP), fixture("app_v2"));
        EXPECT_EQ(readAll(m_Install + "/" + LIB), fixture("libfixture_v2.dylib"));
        EXPECT_EQ(SafeReplace::modeOf(m_Install + "/" + APP), 0755);
        // Exactly one fallback means the app was fetched whole once, not retried.
        EXPECT_EQ(out.messages.count(FELL_BACK), 1) << log.toStdString();
        // Only one "Patch for" message means the library did not fall back.
        EXPECT_EQ(out.messages.filter("Patch for").size(), 1) << "the library keeps its patch";
        EXPECT_EQ(requests(APP_WHOLE), 1);
        EXPECT_EQ(requests(LIB_WHOLE), 0);
        // The failed patch name is recorded in the session directory for a continued session.
        EXPECT_EQ(PatchFallback::remembered(m_Temp), QSet<QString>{APP_PATCH});
        EXPECT_FALSE(out.messages.contains("rolling back file updates"));
    }
}

TEST_F(PatchFallbackTest, FailedFallbackRollsBackAndContinuedSessionFetchesWholeFile)
{
    struct Row
    {
        const char *what;
        std::function<void(Release &)> spoil;
        // This is true when the failure comes after replacement began, so a rollback message
        // appears once.
        bool replacementStarted;
    };
    const QList<Row> rows = {
        {"patch and whole file missing", [](Release &r) { r.servePatch = false; r.appWhole.clear(); },
         false},
        {"patch result differs, whole file damaged",
         [](Release &r) {
             r.appPatch = makePatch(fixture("app_v1"), fixture("libfixture_v2.dylib"));
             r.appPatchSha = sha512Hex(r.appPatch);
             r.appWhole = "not the container";
         },
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QDir(m_Temp).removeRecursively();
        QDir().mkpath(m_Temp);
        ASSERT_TRUE(writeTree(m_Install, {{APP, fixture("app_v1"), 0755}, {LIB, fixture("libfixture_v1.dylib"), 0644}}));
        // The snapshot taken before the failed session is compared afterwards to prove nothing
        // changed.
        const QStringList before = snapshot(m_Install);
        Release release;
        release.appWhole = m_AppWhole;
        row.spoil(release);
        publish(release);

        const Outcome failed = runSession();
        EXPECT_EQ(failed.state, T::TASK_FAILED) << failed.messages.join("\n").toStdString();
        EXPECT_EQ(snapshot(m_Install), before) << "the old installation stays intact";
        EXPECT_TRUE(failed.messages.contains(FELL_BACK));
        EXPECT_EQ(failed.messages.count("rolling back file updates"), row.replacementStarted ? 1 : 0);

        // The continued session: the server has the whole file now.
        release.appWhole = m_AppWhole;
        // Only the container is restored. The spoiled patch stays missing or broken, and m_Temp is
        // kept, so the remembered failure carries into the next session.
        publish(release);
        const Outcome continued = runSession();
        EXPECT_EQ(continued.state, T::TASK_FINISHED) << continued.messages.join("\n").toStdString();
        // The continued session skips the remembered patch entirely.
        EXPECT_EQ(requests(APP_PATCH), 0) << "the failed patch is not fetched again";
        EXPECT_EQ(requests(APP_WHOLE), 1);
        EXPECT_TRUE(continued.messages.filter("Patch for").isEmpty());
        EXPECT_EQ(readAll(m_Install + "/" + APP), fixture("app_v2"));
        EXPECT_EQ(readAll(m_Install + "/" + LIB), fixture("libfixture_v2.dylib"));
        // There are two replacements, the app and the library.
        EXPECT_EQ(continued.lists.replacements.size(), 2);
        // Only the app's whole-file entry has no patch name, while the library still installs by
        // patch.
        for (const ReplaceData &r : continued.lists.replacements)
            EXPECT_EQ(r.patchName.isEmpty(), r.name == APP_WHOLE) << r.name.toStdString();
    }
}

} // namespace
