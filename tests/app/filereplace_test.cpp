// The file replacement of a client update on a real installation: Mach-O executables patched by
// the engine, a container unpacked, files copied as downloaded; every failure leaves the
// installation identical to before, contents and modes.
#include "configuration.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "installtree.h"
#include "testdownloads.h"
#include "rollbackjournalfile.h"
#include "safereplace.h"
#include "testtasks.h"
#include "worklists.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

using T = TaskSpecification;


// An installation with two real executables, the downloads of their new versions (a patch and a
// container) and of two plain files, and the replacement list for them.
struct Session
{
    // The temporary directory holds both the installation and the downloads, and it is removed
    // together with the Session.
    QTemporaryDir tmp;
    QString install, temp;
    Configuration config;
    QList<ReplaceData> list;

    Session()
    {
        install = tmp.path() + "/install";
        temp = tmp.path() + "/temp";
        config.m_InstallDir = install + "/";
        config.m_TempDir = temp;
        QList<TreeFile> tree = sampleInstallation();
        tree << TreeFile{"MacOS/ov3client_mac", fixture("app_v1"), 0755}
             << TreeFile{"Frameworks/libfixture.dylib", fixture("libfixture_v1.dylib"), 0644};
        EXPECT_TRUE(writeTree(install, tree));
        EXPECT_TRUE(writeTree(temp, {{"MacOS/ov3client_mac_patch_", makePatch(fixture("app_v1"), fixture("app_v2"))},
                                     {"Resources/Grüße/straße.txt", "neue Straße\n"},
                                     {"Resources/Neu/ü.txt", "neu\n"}}));
        // The new library is downloaded as a container, lib._lzma2_.
        EXPECT_TRUE(packContainer(fixture("libfixture_v2.dylib"), temp + "/lib._lzma2_"));
        // Each hash is of the final installed content (app_v2, not the patch). An empty install
        // name, as in the third entry, installs at the download's own path. The fourth entry is
        // downloaded as nü.txt but installed as Resources/Neu/ü.txt.
        list << ReplaceData{"client", "MacOS/ov3client_mac._lzma2_", sha512Hex(fixture("app_v2")), 0,
                            "MacOS/ov3client_mac", "MacOS/ov3client_mac_patch_"}
             << ReplaceData{"client", "lib._lzma2_", sha512Hex(fixture("libfixture_v2.dylib")), 0,
                            "Frameworks/libfixture.dylib", ""}
             << ReplaceData{"client", "Resources/Grüße/straße.txt", sha512Hex("neue Straße\n"), 0, "", ""}
             << ReplaceData{"client", "nü.txt", sha512Hex("neu\n"), 0, "Resources/Neu/ü.txt", ""};
        // After this rename, the fourth file's download name differs from its install name, as the
        // list expects.
        EXPECT_TRUE(QFile::rename(temp + "/Resources/Neu/ü.txt", temp + "/nü.txt"));
    }

    // Runs the replacement list to its end; its state and messages.
    int run(QStringList *messages = nullptr)
    {
        // The task receives the list and the configuration by pointer, so edits to s.list between
        // runs take effect.
        FileReplaceListTaskSpecification task(&list, &config, nullptr, 1.0);
        QSignalSpy spy(&task, &T::message);
        QSignalSpy ended(&task, &T::canceled);
        QSignalSpy finished(&task, &T::finished);
        task.execute();
        // This waits for at most 200 rounds. If the task has not ended by then, the returned state
        // is whatever it was at that point, and the callers' expected state is not met.
        for (int i = 0; i < 200 && ended.isEmpty() && finished.isEmpty(); ++i)
            waitForWorkersAndEvents();
        if (messages)
            for (const QList<QVariant> &args : spy)
                *messages << args.at(0).toString();
        return task.taskState();
    }
};

TEST(FileReplaceList, PatchesUnpacksAndCopiesIntoPlaceWithTheRightModes)
{
    Session s;
    QStringList messages;
    ASSERT_EQ(s.run(&messages), T::TASK_FINISHED) << messages.join("\n").toStdString();
    const QString i = s.install + "/";
    EXPECT_EQ(readAll(i + "MacOS/ov3client_mac"), fixture("app_v2"));
    EXPECT_EQ(readAll(i + "Frameworks/libfixture.dylib"), fixture("libfixture_v2.dylib"));
    EXPECT_EQ(readAll(i + "Resources/Grüße/straße.txt"), "neue Straße\n");
    EXPECT_EQ(readAll(i + "Resources/Neu/ü.txt"), "neu\n");
    // Named executables and libraries get 0755 (never world write); others keep their bits.
    EXPECT_EQ(SafeReplace::modeOf(i + "MacOS/ov3client_mac"), 0755);
    EXPECT_EQ(SafeReplace::modeOf(i + "Frameworks/libfixture.dylib"), 0755);
    EXPECT_EQ(SafeReplace::modeOf(i + "Resources/Grüße/straße.txt"), 0644);
    // Backup and staging names contain "\ov3::", as the backup-name row below shows, so none of
    // them may remain in the installation.
    EXPECT_FALSE(snapshot(s.install).join("\n").contains("\\ov3::")) << "no backup or staging file left";
    // The rollback journal must be released once the task has ended.
    EXPECT_FALSE(SafeReplace::occupied(RollbackJournalFile::pathIn(s.temp)));
    EXPECT_TRUE(messages.contains("Starting file updates"));
    EXPECT_TRUE(messages.contains("Patching MacOS/ov3client_mac"));
    EXPECT_FALSE(messages.contains("rolling back file updates"));

    // A second run finds the 2-field file installed and replaces it again.
    s.list = {s.list.at(2)};
    EXPECT_TRUE(writeTree(s.temp, {{"Resources/Grüße/straße.txt", "dritte Straße\n"}}));
    // The hash must follow the new content. Otherwise the download would not match and the run
    // would fail.
    s.list[0].sha512 = sha512Hex("dritte Straße\n");
    EXPECT_EQ(s.run(), T::TASK_FINISHED);
    EXPECT_EQ(readAll(i + "Resources/Grüße/straße.txt"), "dritte Straße\n");
}

TEST(FileReplaceList, AnyFailureLeavesTheInstallationAsItWas)
{
    struct Row {
        const char *what;
        std::function<void(Session &)> spoil;
        QString message; // expected among the messages; "%I" is the installation directory
        // When set, writes are capped for the run through FileSizeLimit.
        bool fullDisk;
    };
    const QList<Row> rows = {
        {"first file: damaged patch",
         [](Session &s) { writeTree(s.temp, {{"MacOS/ov3client_mac_patch_", "garbage"}}); },
         "Could not patch '%I/MacOS/ov3client_mac' to '%I/MacOS/ov3client_mac'", false},
        {"second file: damaged container",
         [](Session &s) { QFile(s.temp + "/lib._lzma2_").resize(100); },
         "Could not unpack '%T/lib._lzma2_' to '%I/Frameworks/libfixture.dylib'", false},
        {"third file: download differs from the manifest",
         [](Session &s) { writeTree(s.temp, {{"Resources/Grüße/straße.txt", "falsch\n"}}); }, "", false},
        {"last file: download missing", [](Session &s) { QFile::remove(s.temp + "/nü.txt"); },
         "Could not unzip '%T/nü.txt' to '%I/Resources/Neu/ü.txt'", false},
        {"destination is a directory",
         [](Session &s) { s.list[2].name = "Resources/Grüße"; s.list[2].installName = ""; },
         "Could not replace '%I/Resources/Grüße': it is a directory", false},
        {"destination is a link",
         [](Session &s) { s.list[3].installName = "Frameworks/QtCore"; },
         "Could not replace '%I/Frameworks/QtCore': it is a symbolic link", false},
        {"backup name taken",
         [](Session &s) { writeTree(s.install, {{"Frameworks/.libfixture.dylib\\ov3::old", "?"}}); },
         "Could not replace '%I/Frameworks/libfixture.dylib': its backup name "
         "'%I/Frameworks/.libfixture.dylib\\ov3::old' is taken", false},
        {"disk full while writing",
         [](Session &s) {
             // 100000 bytes exceed the 50000-byte cap. The hash is updated to match, so the only
             // thing that goes wrong is the write.
             const QByteArray large(100000, 'x');
             writeTree(s.temp, {{"Resources/Grüße/straße.txt", large}});
             s.list[2].sha512 = sha512Hex(large);
         },
         "Could not copy '%T/Resources/Grüße/straße.txt' to '%I/Resources/Grüße/straße.txt'", true},
    };
    for (const Row &row : rows) {
        // Each row starts from a fresh Session, so one row's damage never reaches the next.
        Session s;
        row.spoil(s);
        // The snapshot is taken after spoiling, so a file that a row places in the installation,
        // such as the taken backup name, is part of the state that must come back.
        const QStringList before = snapshot(s.install);
        QStringList messages;
        {
            // The limit exists only inside this block, so the snapshot and checks that follow run
            // without it.
            std::unique_ptr<FileSizeLimit> limit(row.fullDisk ? new FileSizeLimit(50000) : nullptr);
            EXPECT_EQ(s.run(&messages), T::TASK_FAILED) << row.what;
        }
        EXPECT_EQ(snapshot(s.install), before) << row.what << "\n" << messages.join("\n").toStdString();
        // A failure starts exactly one rollback.
        EXPECT_EQ(messages.count("rolling back file updates"), 1) << row.what;
        QString expected = row.message;
        expected.replace("%I", s.install).replace("%T", s.temp);
        // An empty expected message, as in the mismatch row, leaves only the state, snapshot and
        // rollback checks.
        if (!expected.isEmpty()) {
            EXPECT_TRUE(messages.contains(expected)) << row.what << "\n" << messages.join("\n").toStdString();
        }
        EXPECT_FALSE(SafeReplace::occupied(RollbackJournalFile::pathIn(s.temp))) << row.what;
    }
}

} // namespace
