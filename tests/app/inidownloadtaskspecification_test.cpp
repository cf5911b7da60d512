// The manifest step against a release tree made in the test: the four shapes of work, the
// signature check, and packed manifests that are refused before anything vouches for them.
#include "checksignaturetaskspecification.h"
#include "crypto.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "inidownloadtaskspecification.h"
#include "networktestenv.h"
#include "publickey.h"
#include "testsigning.h"

#include <deltapatch/container.h>

#include <QNetworkAccessManager>
#include <QSettings>
#include <QSignalSpy>
#include <QThreadPool>

#include <algorithm>

using namespace testsigning;
using Response = TestHttpServer::Response;

namespace {

// Every served file lies below /3105/, the version the configuration reports.
const int VERSION = 3105;
const QString MANIFEST = "ov3_client_macosx.ini";

// The test signatures are made with the demo key, so they can only verify when the built-in public
// key is that same key.
bool builtInKeyIsDemoKey()
{
    return QByteArray(reinterpret_cast<const char *>(g_PublicKeyDer), int(g_PublicKeyDerLength)) ==
           demoPublicKeyDer();
}

class IniDownload : public NetworkTest
{
protected:
    void SetUp() override
    {
        NetworkTest::SetUp();
        // Skipping inside SetUp also skips the test body.
        if (!builtInKeyIsDemoKey())
            GTEST_SKIP() << "built with another public key than the demo key";
        initCrypto();
        m_Release = path("release");
        m_Session = path("session");
        ASSERT_TRUE(QDir().mkpath(m_Release) && QDir().mkpath(m_Session));
        m_Config.m_ClientUpdate = 1;
        m_Config.m_Version = VERSION;
        m_Config.m_TempDir = m_Session;
        makeRelease(MANIFEST);
    }

    // A manifest written by QSettings, packed plain by the engine and signed with the demo key.
    void makeRelease(const QString &name)
    {
        // The inner block ends the QSettings object, so the ini is written to disk before it is
        // packed and signed.
        const QString ini = m_Release + "/" + name;
        {
            QSettings settings(ini, QSettings::IniFormat);
            settings.setValue("main/bin/x", QString(128, 'a') + "::1");
        }
        ASSERT_TRUE(deltapatch::PackContainer(ini.toUtf8(), (ini + "._lzma2_").toUtf8(), false));
        // The signature covers the unpacked ini, while the server offers only the packed form and
        // the signature.
        ASSERT_TRUE(signWithDemoKey(ini));
        serve(name + "._lzma2_", readFile(ini + "._lzma2_"));
        serve(name + ".sig", readFile(ini + ".sig"));
    }

    // An empty session directory and a freshly served release of the client manifest.
    void freshSessionAndRelease()
    {
        // The server is cleared too, so request counts start again for each row.
        QDir(m_Session).removeRecursively();
        QDir().mkpath(m_Session);
        m_Server.clear();
        makeRelease(MANIFEST);
    }

    void serve(const QString &name, const Response &response)
    {
        // Files are served below the version number, for example /3105/ov3_client_macosx.ini.sig.
        m_Server.setResponse(QString("/%1/%2").arg(VERSION).arg(name), response);
    }
    void serve(const QString &name, const QByteArray &body) { serve(name, Response::ok(body)); }
    int requests(const QString &name) const
    {
        return m_Server.requestCount(QString("/%1/%2").arg(VERSION).arg(name));
    }

    struct Run
    {
        int state = 0;
        QStringList messages;
        QStringList subtasks; // class and weight of each subtask, in order
    };

    // The task lives on the stack, with the shared manager, configuration and parent.
    Run run()
    {
        IniDownloadTaskSpecification task(&m_Manager, &m_Config, &m_Parent, 0.1);
        QSignalSpy messages(&task, &TaskSpecification::message);
        int ends = 0;
        QObject::connect(&task, &TaskSpecification::finished, [&]() { ++ends; });
        QObject::connect(&task, &TaskSpecification::canceled, [&]() { ++ends; });
        task.execute();
        Run out;
        // The subtasks are collected right after execute, before the task ends. Only direct
        // children count, listed with their class name and weight.
        for (const TaskSpecification *sub : task.findChildren<TaskSpecification *>(QString(), Qt::FindDirectChildrenOnly))
            out.subtasks << QString("%1 %2").arg(sub->metaObject()->className()).arg(sub->weight());
        EXPECT_TRUE(waitUntil([&]() { return ends > 0; }));
        // Work running in the global thread pool and queued signals are allowed to finish before
        // the end count is checked.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        EXPECT_EQ(ends, 1) << "the task ends once, also when the signature check ends it";
        out.state = task.taskState();
        for (const QList<QVariant> &args : messages)
            out.messages << args.at(0).toString();
        return out;
    }

    QString local(const QString &name) const { return m_Session + "/" + name; }

    QString m_Release, m_Session;
    Configuration m_Config;
    QNetworkAccessManager m_Manager;
    QObject m_Parent;
};

} // namespace

// The weights of the downloads and the signature check always add up to 1 (0.3333 + 0.3333 +
// 0.3334, or 0.3333 + 0.6667), while the unpack step has a weight of 1 of its own.
TEST_F(IniDownload, FetchesOnlyWhatIsMissingAndChecksTheSignature)
{
    const QString download = "DownloadTaskSpecification 0.3333";
    const QString unpack = "FileUnpackTaskSpecification_lzma2 1";
    const struct Row {
        const char *what;
        bool manifestThere, signatureThere;
        QStringList subtasks;
    } rows[] = {
        {"nothing there", false, false,
         {download, unpack, download, "CheckSignatureTaskSpecification 0.3334"}},
        {"manifest there", true, false, {download, "CheckSignatureTaskSpecification 0.6667"}},
        {"signature there", false, true,
         {download, unpack, "CheckSignatureTaskSpecification 0.6667"}},
        {"both there", true, true, {"CheckSignatureTaskSpecification 1"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        freshSessionAndRelease();
        if (row.manifestThere) {
            ASSERT_TRUE(QFile::copy(m_Release + "/" + MANIFEST, local(MANIFEST)));
        }
        if (row.signatureThere) {
            ASSERT_TRUE(QFile::copy(m_Release + "/" + MANIFEST + ".sig", local(MANIFEST + ".sig")));
        }
        const Run done = run();
        EXPECT_EQ(done.state, TaskSpecification::TASK_FINISHED);
        EXPECT_EQ(done.subtasks, row.subtasks);
        EXPECT_EQ(done.messages.first(), "Download / check product ini");
        // A file that is already in the session directory is not requested again.
        EXPECT_EQ(requests(MANIFEST + "._lzma2_"), row.manifestThere ? 0 : 1);
        EXPECT_EQ(requests(MANIFEST + ".sig"), row.signatureThere ? 0 : 1);
        // In every row, the unpacked manifest in the session ends up equal to the ini of the
        // release.
        EXPECT_EQ(readFile(local(MANIFEST)), readFile(m_Release + "/" + MANIFEST));
    }
}

TEST_F(IniDownload, UpdaterModeFetchesItsOwnManifest)
{
    m_Config.m_ClientUpdate = 0;
    makeRelease("update_macosx.ini");
    EXPECT_EQ(run().state, TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(QFile::exists(local("update_macosx.ini")));
    EXPECT_EQ(requests(MANIFEST + "._lzma2_"), 0);
}

TEST_F(IniDownload, ManifestThatDoesNotVerifyIsForgottenAndFetchedAgain)
{
    ASSERT_TRUE(makePrivateKey(path("other.pem")));
    ASSERT_TRUE(signFile(path("other.pem"), m_Release + "/" + MANIFEST, path("other.sig")));
    const QByteArray good = readFile(m_Release + "/" + MANIFEST + ".sig");
    // The first signature comes from a different key, the second is the good one, and the second
    // repeats after that.
    m_Server.setResponses(QString("/%1/%2.sig").arg(VERSION).arg(MANIFEST),
                          {Response::ok(readFile(path("other.sig"))), Response::ok(good)});
    const Run bad = run();
    EXPECT_EQ(bad.state, TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(bad.messages.contains("Could not verify the product ini file. Aborting"));
    // After the failed check, the manifest, its packed form and its signature are all removed, so
    // nothing bad is reused.
    for (const QString &name : {MANIFEST, MANIFEST + "._lzma2_", MANIFEST + ".sig"})
        EXPECT_FALSE(QFile::exists(local(name))) << qPrintable(name);

    const Run next = run();
    EXPECT_EQ(next.state, TaskSpecification::TASK_FINISHED);
    // The second run fetches both files again, which makes two requests each in all.
    EXPECT_EQ(requests(MANIFEST + "._lzma2_"), 2);
    EXPECT_EQ(requests(MANIFEST + ".sig"), 2);
}

TEST_F(IniDownload, ReusedFilesThatDoNotVerifyAreFetchedAgainOnce)
{
    const QString again = "Product ini of an earlier run does not verify, downloading it again";
    const QString abort = "Could not verify the product ini file. Aborting";
    const QByteArray manifest = readFile(m_Release + "/" + MANIFEST);
    const QByteArray signature = readFile(m_Release + "/" + MANIFEST + ".sig");
    const struct Row {
        const char *what;
        QByteArray keptManifest, keptSignature; // null: not there
        bool serverSignsWell;
        int state;
        // Only the row without a kept manifest differs here: it downloads the packed manifest once
        // at the start and once more when the cut signature fails the check.
        int packedRequests = 1;
    } rows[] = {
        // What a session killed while it wrote a download leaves behind.
        {"signature cut short", manifest, signature.left(40), true, TaskSpecification::TASK_FINISHED},
        {"empty signature", manifest, QByteArray(""), true, TaskSpecification::TASK_FINISHED},
        {"manifest cut short", manifest.left(60), signature, true, TaskSpecification::TASK_FINISHED},
        {"only a cut signature", QByteArray(), signature.left(1), true,
         TaskSpecification::TASK_FINISHED, 2},
        // The server's own copies are refused: one more round only.
        {"server signs badly too", manifest, signature.left(40), false, TaskSpecification::TASK_FAILED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        freshSessionAndRelease();
        if (!row.serverSignsWell)
            serve(MANIFEST + ".sig", signature.left(100));
        if (!row.keptManifest.isNull()) {
            ASSERT_TRUE(writeFile(local(MANIFEST), row.keptManifest));
        }
        if (!row.keptSignature.isNull()) {
            ASSERT_TRUE(writeFile(local(MANIFEST + ".sig"), row.keptSignature));
        }
        const Run done = run();
        EXPECT_EQ(done.state, row.state);
        // Whatever is wrong with the kept files, they are fetched again exactly once.
        EXPECT_EQ(done.messages.count(again), 1);
        EXPECT_EQ(done.messages.contains(abort), row.state == TaskSpecification::TASK_FAILED);
        EXPECT_EQ(requests(MANIFEST + "._lzma2_"), row.packedRequests);
        // The signature is requested once in every row: either it was kept and is fetched in the
        // retry, or it was missing at first and the retry is not needed.
        EXPECT_EQ(requests(MANIFEST + ".sig"), 1);
        if (row.state == TaskSpecification::TASK_FINISHED) {
            EXPECT_EQ(readFile(local(MANIFEST)), manifest);
        } else {
            // A failed run leaves no unpacked manifest behind.
            EXPECT_FALSE(QFile::exists(local(MANIFEST)));
        }
    }
}

TEST_F(IniDownload, UncheckedBytesStayInsideTheirBounds)
{
    // The messages below give the limit as 16777216 bytes. The tests use the constant so the sizes
    // are derived from it.
    const qint64 limit = IniDownloadTaskSpecification::MAX_MANIFEST_BYTES;
    // Highly compressible, so the packed form is small while the unpacked one is not.
    ASSERT_TRUE(writeFile(path("big.ini"), QByteArray(int(limit) + 1, ';')));
    ASSERT_TRUE(deltapatch::PackContainer(path("big.ini").toUtf8(), path("big.lz").toUtf8(), false));
    ASSERT_TRUE(writeFile(path("small"), "[main]\nx=1\n"));
    ASSERT_TRUE(deltapatch::PackContainer(path("small").toUtf8(), path("small.lz").toUtf8(), false));
    const struct Row {
        const char *what;
        Response packed;
        Response signature;
        int packedRequests;
        QString reason;    // a message that says why
        bool unpacked = false; // the manifest waits, unchecked, for the next start's check
    } rows[] = {
        {"endless packed manifest", Response::ok(QByteArray(int(limit) + 4096 * 3, 'x')),
         Response::ok(QByteArray(128, 's')), 5,
         MANIFEST + "._lzma2_ is larger than 16777216 bytes"},
        {"packed manifest that unpacks too far", Response::ok(readFile(path("big.lz"))),
         Response::ok(QByteArray(128, 's')), 1, "unpacks to more than 16777216 bytes"},
        {"not a container", Response::ok("[main]\nx=1\n"), Response::ok(QByteArray(128, 's')), 1,
         "is not a plain compressed file"},
        {"signature of the wrong length", Response::ok(readFile(path("small.lz"))),
         Response::ok("short"), 1, "Could not verify the product ini file. Aborting"},
        {"endless signature", Response::ok(readFile(path("small.lz"))),
         Response::ok(QByteArray(int(limit) + 4096 * 3, 's')), 1,
         MANIFEST + ".sig is larger than 16777216 bytes", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Only this row's two responses are served, with no release made first.
        QDir(m_Session).removeRecursively();
        QDir().mkpath(m_Session);
        m_Server.clear();
        serve(MANIFEST + "._lzma2_", row.packed);
        serve(MANIFEST + ".sig", row.signature);
        const Run done = run();
        EXPECT_EQ(done.state, TaskSpecification::TASK_FAILED);
        EXPECT_EQ(requests(MANIFEST + "._lzma2_"), row.packedRequests);
        const bool said = std::any_of(done.messages.begin(), done.messages.end(),
                                      [&](const QString &m) { return m.contains(row.reason); });
        EXPECT_TRUE(said) << qPrintable(done.messages.join(" | "));
        // Only the row with an endless signature leaves the unpacked manifest behind. Every other
        // row removes it or never produces it.
        EXPECT_EQ(QFile::exists(local(MANIFEST)), row.unpacked);
    }
}
