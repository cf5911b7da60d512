// Unpack, gzip-copy and patch tasks on containers and patches made by the engine from real
// executables: results, journal entries, failure texts and the log lines of patch statuses.
#include "debugcapture.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "rollbackdata.h"
#include "testsigning.h"
#include "testtasks.h"

#include <deltapatch/container.h>
#include <deltapatch/ensemblegenerator.h>

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

using testsigning::readFile;
using testsigning::writeFile;

namespace {

using T = TaskSpecification;

// Directory holding lib.old and lib.new, two builds of one library that SetUp loads into m_Old and
// m_New.
const QString FIXTURES = QStringLiteral(OV3_PIPELINE_FIXTURES);

// What one task run left: its final state and the text of every message signal, in the order they
// were sent.
struct Outcome
{
    int state = T::TASK_IDLE;
    QStringList messages;
};

// The spy is connected before execute so that messages sent at once are caught too. Waiting for
// workers and events afterwards makes the state read here the final one.
Outcome runTask(SlowFileOpSpecification *task)
{
    QSignalSpy messages(task, &T::message);
    task->execute();
    waitForWorkersAndEvents();
    Outcome out;
    out.state = task->taskState();
    for (const QList<QVariant> &args : messages)
        out.messages << args.at(0).toString();
    return out;
}

// Compresses data with zlib into path and then reads the file back, so a case gets both a gzip
// file on disk and its bytes.
QByteArray gzipped(const QByteArray &data, const QString &path)
{
    gzFile out = gzopen(path.toUtf8().constData(), "wb");
    gzwrite(out, data.constData(), unsigned(data.size()));
    gzclose(out);
    return readFile(path);
}

// With `disassemble`, the executable-aware form even where the plain one would be smaller.
bool pack(const QString &in, const QString &out, bool disassemble)
{
    if (disassemble)
        return deltapatch::PackExecutableAwareContainer(in.toUtf8().constData(),
                                                        out.toUtf8().constData());
    return deltapatch::PackContainer(in.toUtf8().constData(), out.toUtf8().constData(), false);
}

// The container with another preprocessing directive: the field after the magic and the checksum.
QByteArray withDirective(QByteArray container, char directive)
{
    // Reads the header as two varints, magic then checksum, so the directive's offset follows from
    // their encoded lengths and not from a fixed position. If either varint cannot be read, the
    // result is empty.
    deltapatch::ByteSource header(reinterpret_cast<const uint8_t *>(container.constData()),
                                  size_t(container.size()));
    uint32_t magic = 0, checksum = 0;
    if (!header.readVarint32(&magic) || !header.readVarint32(&checksum))
        return QByteArray();
    // current() minus start() is the number of bytes the two varints took, which is the index of
    // the directive byte; the checksum is left unchanged.
    container[int(header.current() - header.start())] = directive;
    return container;
}

// An empty array tells the caller that generation failed; the patch case asserts against that
// before building its rows.
QByteArray makePatch(const QByteArray &oldData, const QByteArray &newData)
{
    deltapatch::ByteSink patch;
    const auto *o = reinterpret_cast<const uint8_t *>(oldData.constData());
    const auto *n = reinterpret_cast<const uint8_t *>(newData.constData());
    const deltapatch::PatchStatus status = deltapatch::GenerateEnsemblePatch(
        deltapatch::ByteSource(o, size_t(oldData.size())),
        deltapatch::ByteSource(n, size_t(newData.size())), &patch);
    if (status != deltapatch::STATUS_OK)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(patch.data()), int(patch.length()));
}

// Each case gets a fresh temporary directory and both library builds; SetUp stops the case if
// either fixture is missing or empty.
class UnpackPatchTasks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        m_Old = readFile(FIXTURES + "/lib.old");
        m_New = readFile(FIXTURES + "/lib.new");
        ASSERT_FALSE(m_Old.isEmpty());
        ASSERT_FALSE(m_New.isEmpty());
    }

    QString path(const QString &name) const { return m_Dir.filePath(name); }

    QTemporaryDir m_Dir;
    QByteArray m_Old, m_New;
    // Parent object given to every task under test.
    QObject m_Parent;
};

} // namespace

TEST_F(UnpackPatchTasks, ContainersOfBothFormsUnpackAndJournalTheResult)
{
    // Both packed forms come from this one file, so every unpacked output must equal m_New.
    ASSERT_TRUE(writeFile(path("lib"), m_New));
    for (bool disassemble : {false, true}) {
        SCOPED_TRACE(disassemble ? "executable-aware" : "plain");
        const QString packed = path(disassemble ? "lib.d._lzma2_" : "lib.p._lzma2_");
        ASSERT_TRUE(pack(path("lib"), packed, disassemble));
        const QString out = packed + ".out";
        RollbackDataList journal;
        // The journal must gain exactly one FILE_CREATE entry, and that entry must name the output
        // path.
        FileUnpackTaskSpecification_lzma2 task(&journal, packed, out, &m_Parent, 1.0);
        const Outcome done = runTask(&task);
        EXPECT_EQ(done.state, T::TASK_FINISHED);
        EXPECT_EQ(readFile(out), m_New);
        ASSERT_EQ(journal.size(), 1);
        EXPECT_EQ(journal.first().op(), int(RollbackData::FILE_CREATE));
        EXPECT_EQ(journal.first().path(), out);
    }
}

TEST_F(UnpackPatchTasks, BadContainersFailWithTheirTextAndNoJournalEntry)
{
    ASSERT_TRUE(writeFile(path("lib"), m_New));
    ASSERT_TRUE(pack(path("lib"), path("good"), false));
    const QByteArray good = readFile(path("good"));
    QByteArray flipped = good;
    flipped[5] = char(flipped[5] ^ 0x01); // a checksum bit
    // Each row is one kind of bad source: "missing" has no file at all, "empty" is a zero-length
    // file, and "truncated" keeps half of a valid container. Every row must fail with only the
    // unpack text, no journal entry and no output file.
    const struct Row {
        const char *what;
        QByteArray bytes;
        bool exists;
    } rows[] = {
        {"missing", {}, false},
        {"empty", {}, true},
        {"not a container", m_New.left(4000), true},
        {"truncated", good.left(good.size() / 2), true},
        {"checksum bit", flipped, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const QString src = path(QString("bad-%1").arg(row.what));
        const QString dst = src + ".out";
        if (row.exists) {
            ASSERT_TRUE(writeFile(src, row.bytes));
        }
        RollbackDataList journal;
        FileUnpackTaskSpecification_lzma2 task(&journal, src, dst, &m_Parent, 1.0);
        const Outcome done = runTask(&task);
        EXPECT_EQ(done.state, T::TASK_FAILED);
        EXPECT_EQ(done.messages, QStringList{QString("Could not unpack '%1' to '%2'").arg(src, dst)});
        EXPECT_TRUE(journal.isEmpty());
        EXPECT_FALSE(QFile::exists(dst));
    }
}

TEST_F(UnpackPatchTasks, BoundedUnpackTakesOnlySmallPlainContainers)
{
    ASSERT_TRUE(writeFile(path("lib"), m_New));
    ASSERT_TRUE(pack(path("lib"), path("plain"), false));
    // The packer keeps the executable-aware form only when it is smaller: set the directive.
    ASSERT_TRUE(writeFile(path("aware"), withDirective(readFile(path("plain")), 2)));
    // Sizes of the packed file and of the content it unpacks to; the limit rows sit just at or
    // just below these sizes.
    const qint64 packedSize = QFile(path("plain")).size();
    const qint64 unpacked = m_New.size();
    ASSERT_LT(packedSize, unpacked);
    // The limit bounds both sizes. Exactly the unpacked size passes, one byte less fails on the
    // unpacked size, and one byte below the packed size fails on the packed file itself. The aware
    // file and the raw executable fail on their form even at 1 << 24 = 16777216 bytes.
    const struct Row {
        const char *file;
        qint64 limit;
        bool ok;
        const char *reason; // start of the message that says why not
    } rows[] = {
        {"plain", unpacked, true, nullptr},
        {"plain", unpacked - 1, false, "unpacks to more than"},
        {"plain", packedSize - 1, false, "is larger than"},
        {"aware", 1 << 24, false, "is not a plain compressed file"},
        {"lib", 1 << 24, false, "is not a plain compressed file"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.file) + " " + std::to_string(row.limit));
        const QString src = path(row.file);
        const QString dst = src + ".out";
        // Rows reuse the same source, so an output left by an earlier row would wrongly satisfy
        // the exists check.
        QFile::remove(dst);
        // No journal here, since this case checks only the outcome.
        FileUnpackTaskSpecification_lzma2 task(nullptr, src, dst, &m_Parent, 1.0);
        task.acceptOnlyPlainUpTo(row.limit);
        const Outcome done = runTask(&task);
        EXPECT_EQ(done.state, row.ok ? T::TASK_FINISHED : T::TASK_FAILED);
        EXPECT_EQ(QFile::exists(dst), row.ok);
        if (!row.ok) {
            // A refusal sends two messages: first the reason, then the same unpack text that other
            // failures send.
            ASSERT_EQ(done.messages.size(), 2);
            EXPECT_TRUE(done.messages[0].contains(row.reason)) << qPrintable(done.messages[0]);
            EXPECT_EQ(done.messages[1], QString("Could not unpack '%1' to '%2'").arg(src, dst));
        }
    }
}

TEST_F(UnpackPatchTasks, GzipCopyDecompressesOrCopiesAndRemovesItsOutputOnFailure)
{
    const QByteArray gz = gzipped(m_New, path("lib.gz"));
    // Guards that compression produced real content before the rows rely on it.
    ASSERT_GT(gz.size(), 100);
    // A source that is not gzip, whether the plain executable or an empty file, must be copied
    // unchanged; only a damaged gzip stream or a missing source fails.
    const struct Row {
        const char *what;
        QByteArray source; // null: no source file
        bool ok;
        QByteArray expected;
    } rows[] = {
        {"gzip", gz, true, m_New},
        {"plain executable", m_Old, true, m_Old},
        {"empty", QByteArray(""), true, QByteArray()},
        {"truncated gzip", gz.left(gz.size() / 2), false, {}},
        {"missing", QByteArray(), false, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const QString src = path(QString("src-%1").arg(row.what));
        const QString dst = path(QString("dst-%1").arg(row.what));
        // The test is isNull and not isEmpty: QByteArray("") in the empty row is non-null and
        // still gets a zero-length file, while the default array of the missing row writes
        // nothing.
        if (!row.source.isNull()) {
            ASSERT_TRUE(writeFile(src, row.source));
        }
        RollbackDataList journal;
        FileUnpackTaskSpecification_zip task(&journal, src, dst, &m_Parent, 1.0);
        const Outcome done = runTask(&task);
        EXPECT_EQ(done.state, row.ok ? T::TASK_FINISHED : T::TASK_FAILED);
        EXPECT_EQ(QFile::exists(dst), row.ok);
        EXPECT_EQ(journal.size(), row.ok ? 1 : 0);
        if (row.ok)
            EXPECT_EQ(readFile(dst), row.expected);
        else
            EXPECT_EQ(done.messages, QStringList{QString("Could not unzip '%1' to '%2'").arg(src, dst)});
    }
}

TEST_F(UnpackPatchTasks, PatchStatusesAreLoggedAndExplained)
{
    // The size assertion below checks that the generator used the content the two builds share.
    const QByteArray patch = makePatch(m_Old, m_New);
    ASSERT_FALSE(patch.isEmpty());
    ASSERT_LT(patch.size(), m_New.size() / 4) << "a patch between two builds stays small";
    QByteArray otherOld = m_Old;
    // Flipping bits in one middle byte gives an old file that the patch was not made from.
    otherOld[otherOld.size() / 2] = char(otherOld[otherOld.size() / 2] ^ 0x55);
    QByteArray badVersion = patch;
    badVersion[5] = char(badVersion[5] ^ 0x01); // inside the varint version after the magic
    // status is the number the task's status log line must show for that input; explanation is the
    // line logged between the status line and the result line.
    const struct Row {
        const char *what;
        QByteArray old, patch;
        int status;
        const char *explanation; // the extra log line, or null
    } rows[] = {
        {"applies", m_Old, patch, 1, nullptr},
        {"wrong magic", m_Old, "not a patch at all", 5, "Not a delta patch"},
        {"wrong version", m_Old, badVersion, 6, "Wrong version patch"},
        {"header cut short", m_Old, patch.left(9), 7, "Corrupt patch"},
        {"other old file", otherOld, patch, 8, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const QString src = path(QString("old-%1").arg(row.what));
        const QString pat = path(QString("patch-%1").arg(row.what));
        const QString dst = path(QString("new-%1").arg(row.what));
        ASSERT_TRUE(writeFile(src, row.old) && writeFile(pat, row.patch));
        // Captures debug output for the whole task run so the status lines can be searched
        // afterwards.
        DebugCapture log;
        RollbackDataList journal;
        FileTaskSpecification_patch task(&journal, src, pat, dst, &m_Parent, 1.0);
        const Outcome done = runTask(&task);
        // In this table only status 1 counts as success.
        const bool ok = row.status == 1;
        EXPECT_EQ(done.state, ok ? T::TASK_FINISHED : T::TASK_FAILED);
        EXPECT_EQ(journal.size(), ok ? 1 : 0);
        EXPECT_EQ(QFile::exists(dst), ok);
        if (ok)
            EXPECT_EQ(readFile(dst), m_New);
        else
            EXPECT_EQ(done.messages, QStringList{QString("Could not patch '%1' to '%2'").arg(src, dst)});

        QStringList lines = log.lines();
        // The status line is found by pattern because other lines may come before it. The trailing
        // space in the next check keeps status 1 from matching a longer number such as 10.
        const int at = lines.indexOf(QRegularExpression("^ApplyEnsemblePatch status = .*"));
        ASSERT_GE(at, 0) << qPrintable(lines.join("\n"));
        EXPECT_TRUE(lines[at].startsWith(QString("ApplyEnsemblePatch status = %1 ").arg(row.status)))
            << qPrintable(lines[at]);
        QStringList expected;
        if (row.explanation)
            expected << row.explanation;
        expected << QString("Patch result %1").arg(ok ? "true" : "false");
        // The lines right after the status line must be exactly the explanation, when there is
        // one, followed by the Patch result line.
        EXPECT_EQ(lines.mid(at + 1, expected.size()), expected);
    }
}
