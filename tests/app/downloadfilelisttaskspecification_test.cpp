// The download step against the test server: directories first, bounded parallel transfers,
// the manifest's byte total, and files that arrive damaged, too long, too short or oddly named.
#include "configuration.h"
#include "crypto.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "makedownloadreplacelistfunc.h"
#include "networktestenv.h"
#include "testsigning.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSignalSpy>
#include <QThreadPool>

#include <algorithm>

using namespace testsigning;
using Response = TestHttpServer::Response;

namespace {

// The version directory of every served path: file "x" in section "sec" is served at "/77/sec/x".
const int VERSION = 77;

QString sha(const QByteArray &data)
{
    // Hexadecimal SHA-512, the form FileData.sha512 and the manifest entries below expect.
    return QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
}

QByteArray body(int size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(seed + (i * 13) % 31);
    return data;
}

class DownloadList : public NetworkTest
{
protected:
    void SetUp() override
    {
        NetworkTest::SetUp();
        initCrypto();
        // Each test runs in its own session directory, which is also the temporary directory.
        m_Session = path("session");
        ASSERT_TRUE(QDir().mkpath(m_Session));
        m_Config.m_Version = VERSION;
        m_Config.m_TempDir = m_Session;
        m_Config.m_InstallDir = path("install") + "/";
        m_Config.m_ClientUpdate = 1;
    }

    // Adds a file to the list and serves it (raw path as the server sees it).
    FileData add(const QString &name, const QByteArray &data, const QString &serverPath = {})
    {
        // The expected hash and size come from data; the file is served under sec/<name> unless a
        // raw server path is given for odd names.
        const FileData file{"sec", name, sha(data), quint64(data.size())};
        m_Downloads.append(file);
        serve(serverPath.isEmpty() ? "sec/" + name : serverPath, Response::ok(data));
        return file;
    }
    void serve(const QString &serverPath, const Response &response)
    {
        m_Server.setResponse(QString("/%1/%2").arg(VERSION).arg(serverPath), response);
    }
    void serve(const QString &serverPath, const QList<Response> &responses)
    {
        m_Server.setResponses(QString("/%1/%2").arg(VERSION).arg(serverPath), responses);
    }
    int requests(const QString &serverPath) const
    {
        return m_Server.requestCount(QString("/%1/%2").arg(VERSION).arg(serverPath));
    }

    struct Run
    {
        int state = 0;
        QStringList messages;
    };

    // Runs a task to its end; the engine's statistics poll is not simulated.
    Run run(TaskSpecification *task)
    {
        QSignalSpy messages(task, &TaskSpecification::message);
        bool ended = false;
        QObject::connect(task, &TaskSpecification::finished, [&]() { ended = true; });
        QObject::connect(task, &TaskSpecification::canceled, [&]() { ended = true; });
        task->execute();
        EXPECT_TRUE(waitUntil([&]() { return ended; }));
        // Worker-pool jobs are awaited and pending events delivered, so no late work touches the
        // fixture after the task has ended.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        Run out;
        out.state = task->taskState();
        // Only the first argument of each message signal, its text, is kept.
        for (const QList<QVariant> &args : messages)
            out.messages << args.at(0).toString();
        return out;
    }

    QString local(const QString &name) const { return m_Session + "/" + name; }

    QString m_Session;
    Configuration m_Config;
    QList<FileData> m_Downloads;
    QNetworkAccessManager m_Manager;
    QObject m_Parent;
};

} // namespace

TEST_F(DownloadList, EmptyListNeedsNothing)
{
    // The session directory is removed first to show that an empty list creates nothing; progress
    // still reaches the full weight 0.4.
    QDir(m_Session).removeRecursively();
    DownloadFileListTaskSpecification task(&m_Downloads, &m_Manager, &m_Config, &m_Parent, 0.4);
    const Run done = run(&task);
    EXPECT_EQ(done.state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(done.messages, QStringList{"No downloads needed"});
    EXPECT_DOUBLE_EQ(task.progress(), 0.4);
    EXPECT_FALSE(QFileInfo::exists(m_Session)) << "no directory is touched";
}

TEST_F(DownloadList, DirectoriesFirstThenEveryFileWithTheManifestTotal)
{
    const QByteArray a = body(5000, 'a'), b = body(7000, 'b'), c = body(1, 'c');
    add("a/b/one", a);
    add("a/b/two", b);
    add("three", c);
    // The list is read when the task starts, not when it is made.
    DownloadFileListTaskSpecification task(&m_Downloads, &m_Manager, &m_Config, &m_Parent, 0.4);
    bool dirBeforeTransfers = false;
    // Records, at the moment the transfer phase is announced, whether a/b already exists and
    // sec/three has not yet been requested.
    QObject::connect(&task, &TaskSpecification::message, [&](const QString &m) {
        if (m == "Downloading files")
            dirBeforeTransfers = QFileInfo(local("a/b")).isDir() && requests("sec/three") == 0;
    });
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    task.getDownloadProgress(done, total, speed, downloading);
    EXPECT_EQ(total, 0u) << "zero until the task starts";
    task.execute();
    task.getDownloadProgress(done, total, speed, downloading);
    // 5000 + 7000 + 1 = 12001 bytes, known before any request.
    EXPECT_EQ(total, 12001u) << "the manifest's sum before any transfer has started";
    EXPECT_TRUE(waitUntil([&]() { return task.taskState() != TaskSpecification::TASK_RUNNING; }));
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(task.taskState(), TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(dirBeforeTransfers);
    EXPECT_EQ(readFile(local("a/b/one")), a);
    EXPECT_EQ(readFile(local("a/b/two")), b);
    EXPECT_EQ(readFile(local("three")), c);
    // reset zeroes the byte total again.
    task.reset();
    EXPECT_EQ(task.totalBytes(), 0u);
}

TEST_F(DownloadList, DirectoryThatCannotBeMadeStopsBeforeAnyTransfer)
{
    // A plain file named "a" makes a/b impossible to create, although "ok" is listed first and
    // needs no directory.
    ASSERT_TRUE(writeFile(local("a"), "a file where a directory should be"));
    add("ok", body(10, 'o'));
    add("a/b/c", body(10, 'c'));
    DownloadFileListTaskSpecification task(&m_Downloads, &m_Manager, &m_Config, &m_Parent, 0.4);
    const Run done = run(&task);
    EXPECT_EQ(done.state, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(done.messages,
              QStringList{"Could not create dir " + QFileInfo(m_Session).canonicalFilePath() + "/a/b"});
    EXPECT_EQ(requests("sec/ok"), 0);
}

TEST_F(DownloadList, SixStreamsStartSixTransfersThenOneAsEachEnds)
{
    // f0 drips out and ends while f1 to f9 never end, so the number of requests shows how many
    // transfers run at once.
    m_Config.m_Streams = 6;
    const QByteArray first = body(400, 'f');
    add("f0", first);
    serve("sec/f0", Response::drip(first, 40, 100)); // ends after about a second
    for (int i = 1; i < 10; ++i) {
        const QByteArray data = body(100, char('0' + i));
        add(QString("f%1").arg(i), data);
        serve(QString("sec/f%1").arg(i), Response::stall(data, 0)); // silent until cancelled
    }
    auto requested = [this]() {
        int n = 0;
        for (int i = 0; i < 10; ++i)
            n += requests(QString("sec/f%1").arg(i));
        return n;
    };
    DownloadFileListTaskSpecification task(&m_Downloads, &m_Manager, &m_Config, &m_Parent, 0.4);
    task.execute();
    // Six requests while f0 is still dripping, and f6 is not among them.
    ASSERT_TRUE(waitUntil([&]() { return requested() == 6; }));
    EXPECT_EQ(requests("sec/f6"), 0);
    // f6 is requested only after f0 has completed, so one transfer starts as each ends.
    ASSERT_TRUE(waitUntil([&]() { return requested() == 7; }));
    EXPECT_EQ(requests("sec/f6"), 1);
    EXPECT_EQ(readFile(local("f0")), first) << "the seventh starts when the first has ended";
    // Cancels the stalled transfers; the task ends neither running nor finished, and the pool is
    // awaited so no job outlives the fixture.
    task.cancel();
    EXPECT_NE(task.taskState(), TaskSpecification::TASK_RUNNING);
    EXPECT_NE(task.taskState(), TaskSpecification::TASK_FINISHED);
    QThreadPool::globalInstance()->waitForDone();
}

TEST_F(DownloadList, DamagedWrongSizedAndOddlyNamedFiles)
{
    const QByteArray data = body(3000, 'd');
    const QByteArray damaged = body(3000, 'e');
    const QString again = "Downloading %1 again";
    const QString check = "Signature check failed for %1";
    // Each row gives the server's answers for one file and the expected outcome, request count and
    // messages.
    const struct Row {
        const char *what;
        QString name;
        QString serverPath; // as the server sees it
        QList<Response> responses;
        bool finishes;
        int requests;
        QStringList someMessages; // in this order; %1 is the local path
    } rows[] = {
        {"damaged once", "x", "sec/x", {Response::ok(damaged), Response::ok(data)}, true, 2,
         {check, again.arg("x")}},
        {"damaged always", "x", "sec/x", {Response::ok(damaged)}, false, 2,
         {check, again.arg("x"), check}},
        {"longer than the manifest says", "x", "sec/x", {Response::ok(data + "!")}, false, 5,
         {"sec/x is larger than 3000 bytes", "Unable to download sec/x"}},
        {"endless, no length", "x", "sec/x",
         {[&] {
             // A megabyte sent without a length header, so only the 3000-byte limit can stop it.
             Response r = Response::ok(QByteArray(1 << 20, 'z'));
             r.sendLength = false;
             return r;
         }()},
         false, 5, {"sec/x is larger than 3000 bytes"}},
        {"shorter, then right", "x", "sec/x", {Response::ok(data.left(2999)), Response::ok(data)},
         true, 2, {"sec/x has 2999 bytes instead of 3000"}},
        {"blank", "a b", "sec/a%20b", {Response::ok(data)}, true, 1, {}},
        {"hash", "a#b", "sec/a%23b", {Response::ok(data)}, true, 1, {}},
        {"question mark", "a?b", "sec/a%3Fb", {Response::ok(data)}, true, 1, {}},
        {"percent", "100%25", "sec/100%2525", {Response::ok(data)}, true, 1, {}},
        {"non-ASCII", QString::fromUtf8("ä"), "sec/%C3%A4", {Response::ok(data)}, true, 1, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts with a cleared server and no local file left from the row before.
        m_Server.clear();
        QFile::remove(local(row.name));
        serve(row.serverPath, row.responses);
        // The expected hash and size are always those of data, so any other body counts as damaged
        // or wrongly sized.
        const FileData file{"sec", row.name, sha(data), quint64(data.size())};
        DownloadFileTaskSpecification task(file, &m_Manager, &m_Config, &m_Parent, 1.0);
        const Run done = run(&task);
        EXPECT_EQ(done.state, row.finishes ? TaskSpecification::TASK_FINISHED
                                           : TaskSpecification::TASK_FAILED);
        EXPECT_EQ(requests(row.serverPath), row.requests);
        // Expected messages must occur in the given order but may have others between them: each
        // search starts after the previous match.
        int from = 0;
        for (const QString &expected : row.someMessages) {
            // Only texts with %1 get the local path, e.g. "Signature check failed for
            // <session>/x"; the others match as they stand.
            const QString text = expected.contains("%1") ? expected.arg(local(row.name)) : expected;
            from = done.messages.indexOf(text, from);
            ASSERT_GE(from, 0) << qPrintable(text) << " in " << qPrintable(done.messages.join(" | "));
            ++from;
        }
        // A finished row must leave exactly data; a failed one leaves no file at all.
        if (row.finishes)
            EXPECT_EQ(readFile(local(row.name)), data);
        else
            EXPECT_FALSE(QFile::exists(local(row.name))) << "a damaged file is never left behind";
        if (row.finishes) {
            EXPECT_DOUBLE_EQ(task.progress(), 1.0);
        }
    }
}

TEST_F(DownloadList, DamagedFileFailsTheListAndStopsTheOthers)
{
    // With two streams "bad" and "slow" start together; "bad" is served other bytes than its
    // listed hash and "slow" hangs, so the failure must abort it.
    m_Config.m_Streams = 2;
    const QByteArray good = body(100, 'g');
    add("bad", body(100, 'b'));
    serve("sec/bad", Response::ok(body(100, 'B')));
    add("slow", good);
    serve("sec/slow", Response::stall(good, 10));
    add("later", good);
    DownloadFileListTaskSpecification task(&m_Downloads, &m_Manager, &m_Config, &m_Parent, 0.4);
    const Run done = run(&task);
    EXPECT_EQ(done.state, TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(done.messages.contains("Abort downloading sec/slow"));
    // "later" is never requested, and no file remains from any of the three.
    EXPECT_EQ(requests("sec/later"), 0);
    for (const char *name : {"bad", "slow", "later"})
        EXPECT_FALSE(QFile::exists(local(name))) << name;
}

TEST_F(DownloadList, RestartedSessionReusesCompleteDownloads)
{
    const QByteArray a = body(2000, 'a'), b = body(3000, 'b'), c = body(4000, 'c');
    {
        // A manifest for three files in the session directory, each entry "hash::size", read by
        // the compile run below.
        QSettings ini(local("ov3_client_macosx.ini"), QSettings::IniFormat);
        ini.setValue("sec/a", sha(a) + "::2000");
        ini.setValue("sec/b", sha(b) + "::3000");
        ini.setValue("sec/c", sha(c) + "::4000");
    }
    serve("sec/a", Response::ok(a));
    // sec/b answers 503 in the first session, so that session fails.
    serve("sec/b", Response::withStatus(503));
    serve("sec/c", Response::ok(c));
    m_Config.m_Streams = 1;
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE(session);
        WorkLists lists;
        MakeDownloadReplaceListFunc compile(&m_Config, &lists);
        ASSERT_TRUE(compile.run());
        EXPECT_EQ(lists.replacements.size(), 3);
        // Session two lists only two downloads: the file completed in session one is reused from
        // the temporary directory.
        EXPECT_EQ(lists.downloads.size(), session == 1 ? 3 : 2);
        DownloadFileListTaskSpecification task(&lists.downloads, &m_Manager, &m_Config, &m_Parent,
                                               0.4);
        const Run done = run(&task);
        EXPECT_EQ(done.state,
                  session == 1 ? TaskSpecification::TASK_FAILED : TaskSpecification::TASK_FINISHED);
        // From here on sec/b is served intact, for the second session.
        serve("sec/b", Response::ok(b));
    }
    // a is fetched once in all; b five times in the failing session and once in the second, six in
    // all; c once, in the second session, since the one-stream first session stopped at b.
    EXPECT_EQ(requests("sec/a"), 1);
    EXPECT_EQ(requests("sec/b"), 6);
    EXPECT_EQ(requests("sec/c"), 1);
    EXPECT_EQ(readFile(local("c")), c);
}
