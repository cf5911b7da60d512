// Kills a running file replacement at random moments and continues the session: the installation
// must end as the new version (or, when the continued session fails, as the old one), byte for byte
// and mode for mode, and no installed file may ever be seen partly written.
// OV3_CRASH_RUNS sets the number of kills (default 24), OV3_CRASH_SEED the random seed.
#include "installtree.h"
#include "rollbackdata.h"
#include "rollbackjournalfile.h"
#include "testdownloads.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

namespace {

struct Item
{
    QString name;        // the download below temp
    QString installName; // empty: installed as downloaded
    QString path;        // below the installation
    QByteArray oldContent, newContent;
    bool packed;
};

QByteArray big(char fill, int size, const QByteArray &tail)
{
    return QByteArray(size, fill) + tail;
}

QList<Item> items()
{
    return {
        {"MacOS/ov3client_mac._lzma2_", "MacOS/ov3client_mac", "MacOS/ov3client_mac",
         "client version 1\n", big('c', 3 << 20, "client version 2\n"), true},
        {"core.new", "Frameworks/libQt5Core.5.dylib", "Frameworks/libQt5Core.5.dylib",
         QByteArray(70000, 'q') + "core 1", big('k', 2 << 20, "core 2"), false},
        {"Resources/Grüße/straße.txt", "", "Resources/Grüße/straße.txt", "alte Straße\n",
         "neue Straße\n", false},
        {"Resources/settings.cfg", "", "Resources/settings.cfg", "locked=1\n", "locked=2\n", false},
        {"Resources/Neu/ü.txt", "", "Resources/Neu/ü.txt", QByteArray(), "neu\n", false},
    };
}

// The downloads of every item in temp and a list file naming those whose install is not yet new.
bool prepareSession(const QString &temp, const QString &install, const QString &listPath,
                    bool withMissingDownload)
{
    QJsonArray list;
    for (const Item &item : items()) {
        const QString download = temp + "/" + item.name;
        if (item.packed) {
            if (!QFile::exists(download) && !packContainer(item.newContent, download))
                return false;
        } else if (!writeTree(temp, {{item.name, item.newContent}})) {
            return false;
        }
        if (readAll(install + "/" + item.path) == item.newContent)
            continue; // the work-list compiler queues nothing for a file that is already new
        list.append(QJsonObject{{"section", "client"}, {"name", item.name},
                                {"installName", item.installName}, {"sha512", sha512Hex(item.newContent)}});
    }
    if (withMissingDownload)
        list.append(QJsonObject{{"section", "client"}, {"name", "never/downloaded"}, {"sha512", sha512Hex("x")}});
    QFile file(listPath);
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(list).toJson()) > 0;
}

int runChild(const QString &temp, const QString &install, const QString &list, int killAfterMs)
{
    QProcess child;
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(OV3_REPLACE_CHILD, {temp, install, list});
    if (!child.waitForStarted(20000))
        return -2;
    if (killAfterMs >= 0 && !child.waitForFinished(killAfterMs)) {
        child.kill();
        child.waitForFinished(20000);
        return -1;
    }
    child.waitForFinished(120000);
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

// Reads the installed files over and over; every one it finds must be the old or the new content.
class Watcher
{
public:
    explicit Watcher(const QString &install)
        : m_Thread([this, install] { watch(install); }) {}
    ~Watcher() { stop(); }
    QStringList stop()
    {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
        return m_Bad;
    }

private:
    void watch(const QString &install)
    {
        const QList<Item> all = items();
        while (!m_Stop) {
            for (const Item &item : all) {
                QFile file(install + "/" + item.path);
                if (!file.open(QIODevice::ReadOnly))
                    continue;
                const QByteArray seen = file.readAll();
                if (seen != item.newContent && seen != item.oldContent)
                    m_Bad << item.path + QString(" had %1 bytes").arg(seen.size());
            }
        }
    }

    std::atomic_bool m_Stop{false};
    QStringList m_Bad;
    std::thread m_Thread;
};

// Whether a killed replacement got as far as recording its completion (or even cleaned up after it).
bool isComplete(const QString &temp, const QString &install, const QStringList &newSnapshot)
{
    RollbackJournalFile file(RollbackJournalFile::pathIn(temp));
    RollbackDataList journal;
    bool committed = false;
    if (!QFile::exists(file.path()))
        return snapshot(install) == newSnapshot;
    return file.load(&journal, &committed) && committed;
}

TEST(ReplaceCrash, KilledAtRandomMomentsAndContinuedEndsAsTheNewOrTheOldVersion)
{
    const int runs = qEnvironmentVariableIsSet("OV3_CRASH_RUNS") ? qEnvironmentVariableIntValue("OV3_CRASH_RUNS") : 24;
    const quint32 seed = qEnvironmentVariableIsSet("OV3_CRASH_SEED") ? qgetenv("OV3_CRASH_SEED").toUInt()
                                                                     : QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    QTemporaryDir tmp;
    // A run that is never killed gives the new version's snapshot and the time a run takes.
    const QString refInstall = tmp.path() + "/ref/install", refTemp = tmp.path() + "/ref/temp";
    ASSERT_TRUE(writeTree(refInstall, sampleInstallation()));
    const QStringList oldSnapshot = snapshot(refInstall);
    ASSERT_TRUE(prepareSession(refTemp, refInstall, refTemp + "/list.json", false));
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(runChild(refTemp, refInstall, refTemp + "/list.json", -1), 0);
    const int runMs = int(clock.elapsed());
    const QStringList newSnapshot = snapshot(refInstall);
    ASSERT_NE(newSnapshot, oldSnapshot);
    for (const Item &item : items())
        ASSERT_EQ(readAll(refInstall + "/" + item.path), item.newContent);

    int interrupted = 0;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(QString("run %1 of seed %2").arg(run).arg(seed).toStdString());
        const QString base = tmp.path() + QString("/run%1").arg(run);
        const QString install = base + "/install", temp = base + "/temp";
        ASSERT_TRUE(writeTree(install, sampleInstallation()));
        ASSERT_TRUE(prepareSession(temp, install, temp + "/list.json", false));
        Watcher watcher(install);
        runChild(temp, install, temp + "/list.json", int(random.bounded(runMs + runMs / 4 + 1)));
        EXPECT_EQ(watcher.stop(), QStringList());
        // The next start continues the session; every fourth continuation fails and must undo
        // the killed process's changes as well, unless that process had completed its work.
        const bool fail = run % 4 == 3;
        const bool completed = isComplete(temp, install, newSnapshot);
        interrupted += QFile::exists(RollbackJournalFile::pathIn(temp)) && !completed;
        ASSERT_TRUE(prepareSession(temp, install, temp + "/list2.json", fail));
        EXPECT_EQ(runChild(temp, install, temp + "/list2.json", -1), fail ? 3 : 0);
        const QStringList expected = fail && !completed ? oldSnapshot : newSnapshot, found = snapshot(install);
        for (const QString &line : found)
            EXPECT_TRUE(expected.contains(line)) << "unexpected: " << line.toStdString();
        for (const QString &line : expected)
            EXPECT_TRUE(found.contains(line)) << "missing: " << line.toStdString();
        QDir(base).removeRecursively();
    }
    std::cout << interrupted << " of " << runs << " kills interrupted a replacement (seed " << seed << ")\n";
}

} // namespace
