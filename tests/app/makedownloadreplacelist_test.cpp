// Work-list compilation against a real installation and temporary directory, with manifests
// written by QSettings (and a few pinned by hand): decisions, messages, progress, bad lines.
#include "configuration.h"
#include "debugcapture.h"
#include "makedownloadreplacelistfunc.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "testsigning.h"
#include "testtasks.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using testsigning::readFile;
using testsigning::writeFile;

namespace {

// SHA-512 in hex, 128 characters, the form every hash field in these manifests takes.
QString sha(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
}

// Joins fields with "::", the separator within one manifest value: {hash, "44"} gives "hash::44".
QString line(const QStringList &fields)
{
    return fields.join("::");
}

// OLD is 27 bytes, NEW 44, OTHER 36, PACKED 34 and PATCH 23, so the literal sizes "44", "34" and
// "23" below match these contents exactly.
const QByteArray OLD = "old contents of the library";
const QByteArray NEW = "new contents of the library, a little longer";
const QByteArray OTHER = "somebody else's build of the library";
const QByteArray PACKED = "the packed form of the new library";
const QByteArray PATCH = "a patch from old to new";
// %1 takes the name of the section holding the rejected line.
const QString INVALID = "Warning: product ini contains invalid line in section %1";

// One compilation's outcome: run()'s return value, the lists it filled and every message and
// progress value emitted during it.
struct Compiled
{
    bool ok = false;
    WorkLists lists;
    QStringList messages;
    QList<qreal> progress;
};

class Compiler : public ::testing::Test
{
protected:
    // Builds root/temp and root/Client.app/Contents/, the latter with a trailing slash, and starts
    // in client mode; the manifest is looked for in temp.
    void SetUp() override
    {
        ASSERT_TRUE(m_Root.isValid());
        m_Temp = m_Root.filePath("temp");
        m_Install = m_Root.filePath("Client.app/Contents") + "/";
        ASSERT_TRUE(QDir().mkpath(m_Temp) && QDir().mkpath(m_Install));
        m_Config.m_TempDir = m_Temp;
        m_Config.m_InstallDir = m_Install;
        m_Config.m_ClientUpdate = 1;
    }

    QString manifestPath() const
    {
        // Client mode reads ov3_client_macosx.ini and updater mode update_macosx.ini, so changing
        // m_ClientUpdate changes which file writeManifest and compile use.
        return m_Temp + (m_Config.m_ClientUpdate ? "/ov3_client_macosx.ini" : "/update_macosx.ini");
    }

    void writeManifest(const std::function<void(QSettings &)> &fill)
    {
        // Removing the file first keeps QSettings from merging in the previous row's keys; the
        // status check catches a write that failed at sync.
        QFile::remove(manifestPath());
        QSettings ini(manifestPath(), QSettings::IniFormat);
        fill(ini);
        ini.sync();
        ASSERT_EQ(ini.status(), QSettings::NoError);
    }

    void install(const QString &path, const QByteArray &data)
    {
        QDir().mkpath(QFileInfo(m_Install + path).path());
        ASSERT_TRUE(writeFile(m_Install + path, data));
    }

    Compiled compile()
    {
        Compiled out;
        // run() is called directly, so the spies hold every message and progress signal of the
        // compilation once it returns.
        MakeDownloadReplaceListFunc func(&m_Config, &out.lists);
        QSignalSpy messages(&func, &ASyncFunc::message);
        QSignalSpy progress(&func, &ASyncFunc::progress);
        out.ok = func.run();
        for (const QList<QVariant> &args : messages)
            out.messages << args.at(0).toString();
        for (const QList<QVariant> &args : progress)
            out.progress << args.at(0).toReal();
        return out;
    }

    // Expected as the first message of each compilation, naming the mode.
    QString compiling() const
    {
        return QString("Compiling download and replace list for %1")
            .arg(m_Config.m_ClientUpdate ? "client" : "updater");
    }

    QTemporaryDir m_Root;
    QString m_Temp;
    QString m_Install;
    Configuration m_Config;
};

// One file entry "bin/x._lzma2_" installed as "bin/x", with an optional patch.
struct FileRow
{
    const char *what;
    QByteArray installed; // null: not installed
    int fields;           // 2 (key installed as is) or 5
    QByteArray patchFrom; // null: no patch entry; else the contents the patch applies to
    QByteArray inTemp;    // null: nothing in temp under the download's name
    enum { NOTHING, WHOLE, PATCHED } expect;
    bool download;        // whether a download is queued
};

} // namespace

TEST_F(Compiler, EachFileIsLeftPatchedOrFetchedWhole)
{
    // A five-field row compares the installed bin/x with NEW's hash: equal means nothing to do,
    // equal to the patch source means patching, anything else a whole download; an intact download
    // already in temp is not fetched again, while one whose hash differs, like "garbage", is.
    // Two-field rows compare with PACKED's hash and do not patch, even with a patch entry whose
    // source matches.
    const FileRow rows[] = {
        {"up to date", NEW, 5, OLD, {}, FileRow::NOTHING, false},
        {"old, no patch", OLD, 5, {}, {}, FileRow::WHOLE, true},
        {"old, patch", OLD, 5, OLD, {}, FileRow::PATCHED, true},
        {"old, patch already fetched", OLD, 5, OLD, PATCH, FileRow::PATCHED, false},
        {"old, damaged patch in temp", OLD, 5, OLD, "garbage", FileRow::PATCHED, true},
        {"someone else's build, patch", OTHER, 5, OLD, {}, FileRow::WHOLE, true},
        {"missing, patch", {}, 5, OLD, {}, FileRow::WHOLE, true},
        {"missing, already fetched", {}, 5, {}, PACKED, FileRow::WHOLE, false},
        {"two fields, up to date", PACKED, 2, {}, {}, FileRow::NOTHING, false},
        {"two fields, differs", OLD, 2, OLD, {}, FileRow::WHOLE, true},
        {"two fields, missing", {}, 2, {}, {}, FileRow::WHOLE, true},
    };
    for (const FileRow &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from empty install and temp directories so files left by earlier rows
        // cannot change its decision.
        QDir(m_Install).removeRecursively();
        QDir(m_Temp).removeRecursively();
        QDir().mkpath(m_Temp);
        // A five-field key names the packed download, bin/x._lzma2_, and its fifth field the
        // installed name bin/x; a two-field key is itself the installed name.
        const QString key = row.fields == 5 ? "bin/x._lzma2_" : "bin/x";
        const QString installed = row.fields == 5 ? "bin/x" : key;
        if (!row.installed.isNull())
            install(installed, row.installed);
        writeManifest([&](QSettings &ini) {
            ini.beginGroup("main");
            // Fields one and two are the download's hash and size, three and four the installed
            // file's, five its installed name; a patch line holds the patch's hash and size, its
            // source's hash and size, then its target.
            QStringList value{sha(PACKED), QString::number(PACKED.size())};
            if (row.fields == 5)
                value << sha(NEW) << QString::number(NEW.size()) << "bin/x";
            ini.setValue(key, line(value));
            if (!row.patchFrom.isNull())
                ini.setValue("bin/x_patch_", line({sha(PATCH), QString::number(PATCH.size()),
                                                   sha(row.patchFrom),
                                                   QString::number(row.patchFrom.size()), "bin/x"}));
            ini.endGroup();
        });
        const bool patched = row.expect == FileRow::PATCHED;
        // A fetched download is looked for in temp under the patch key when patching, else under
        // the file key.
        const QString downloadName = patched ? "bin/x_patch_" : key;
        if (!row.inTemp.isNull()) {
            QDir().mkpath(m_Temp + "/bin");
            ASSERT_TRUE(writeFile(m_Temp + "/" + downloadName, row.inTemp));
        }
        const Compiled got = compile();
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.messages, QStringList{compiling()});
        if (row.expect == FileRow::NOTHING) {
            EXPECT_TRUE(got.lists.replacements.isEmpty());
            EXPECT_TRUE(got.lists.downloads.isEmpty());
            continue;
        }
        ASSERT_EQ(got.lists.replacements.size(), 1);
        const ReplaceData &r = got.lists.replacements[0];
        EXPECT_EQ(r.section, "main");
        EXPECT_EQ(r.name, key);
        EXPECT_EQ(r.installName, row.fields == 5 ? "bin/x" : "");
        // Installed as downloaded, a file is checked against the download's hash.
        EXPECT_EQ(r.sha512, row.fields == 5 ? sha(NEW) : sha(PACKED));
        EXPECT_EQ(r.size, quint64(row.fields == 5 ? NEW.size() : PACKED.size()));
        // patchName stays empty unless the replacement is made by patching.
        EXPECT_EQ(r.patchName, patched ? downloadName : "");
        // At most one download per row: the patch when patching, else the packed file, each with
        // its own hash and size.
        ASSERT_EQ(got.lists.downloads.size(), row.download ? 1 : 0);
        if (row.download) {
            const FileData &d = got.lists.downloads[0];
            EXPECT_EQ(d.section, "main");
            EXPECT_EQ(d.name, downloadName);
            EXPECT_EQ(d.sha512, sha(patched ? PATCH : PACKED));
            EXPECT_EQ(d.size, quint64(patched ? PATCH.size() : PACKED.size()));
        }
    }
}

TEST_F(Compiler, NewestPatchCandidateIsTriedFirstAndFirstMatchWins)
{
    // lib/y holds OLD while the manifest wants NEW, so every row needs a replacement and only the
    // patch choice varies.
    install("lib/y", OLD);
    // b_patch_ is tried first: when both sources match it wins after one check; when only a_patch_
    // matches, b fails and a is checked and chosen; when neither matches, both are checked and no
    // patch is named, so the file is fetched whole. The source size 10 is not OLD's 27 bytes, yet
    // the matching rows still pick a patch.
    const struct Row {
        const char *what;
        QByteArray firstFrom, secondFrom; // sources of a_patch_ (inserted first) and b_patch_
        const char *chosen;
        int checks; // "Check Sig" lines
    } rows[] = {
        {"both match", OLD, OLD, "lib/b_patch_", 1},
        {"only the older matches", OLD, OTHER, "lib/a_patch_", 2},
        {"neither matches", OTHER, NEW, "", 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        writeManifest([&](QSettings &ini) {
            ini.beginGroup("s");
            ini.setValue("lib/y", line({sha(NEW), "44", sha(NEW), "44", "lib/y"}));
            // Both patch lines get the same patch hash and size and differ only in the source
            // hash.
            for (auto [key, from] : {std::pair{"lib/a_patch_", row.firstFrom},
                                     std::pair{"lib/b_patch_", row.secondFrom}})
                ini.setValue(key, line({sha(PATCH), "23", sha(from), "10", "lib/y"}));
            ini.endGroup();
        });
        // The captured log lets the "Check Sig" lines, one per candidate examined in these rows,
        // be counted and ordered.
        DebugCapture log;
        const Compiled got = compile();
        ASSERT_TRUE(got.ok);
        ASSERT_EQ(got.lists.replacements.size(), 1);
        EXPECT_EQ(got.lists.replacements[0].patchName, row.chosen);
        const QStringList checks = log.linesStartingWith("Check Sig");
        ASSERT_EQ(checks.size(), row.checks);
        EXPECT_TRUE(checks[0].contains(sha(row.secondFrom))) << "the newest candidate first";
        // Two patch lines only reach the compilation's progress through the file line.
        EXPECT_EQ(got.progress, QList<qreal>{1.0 / 3});
    }
}

TEST_F(Compiler, DeletionsKeepExistingPathsWithAcceptedValues)
{
    // Every path listed in the section except missing exists, and dir/h makes dir a directory.
    for (const char *path : {"a", "b", "c", "d", "e", "f", "g", "dir/h"})
        install(path, "x");
    writeManifest([](QSettings &ini) {
        ini.beginGroup("delete");
        // As expected below: 0, 9, 11 and "no" give a plain deletion, 2 a recursive one (b and
        // dir), while 10, 12, the absent path and the one above the installation give no entry;
        // the section yields a single invalid-line warning.
        const std::pair<const char *, const char *> values[] = {
            {"a", "0"},  {"b", "2"},  {"c", "9"}, {"d", "10"},      {"e", "11"},
            {"f", "12"}, {"g", "no"}, {"dir", "2"}, {"missing", "1"}, {"../outside", "1"},
        };
        for (auto [key, value] : values)
            ini.setValue(key, value);
        ini.endGroup();
    });
    // With m_Install ending in Contents/, this file sits at Client.app/outside, so it exists on
    // disk and its absence from the list comes from the path climbing out.
    install("../outside", "x"); // beside the installation: never a deletion
    const Compiled got = compile();
    ASSERT_TRUE(got.ok);
    QStringList paths;
    for (const DeleteData &d : got.lists.deletions)
        paths << QString("%1%2").arg(d.path, d.recursive ? "/**" : "");
    paths.sort();
    EXPECT_EQ(paths, (QStringList{"a", "b/**", "c", "dir/**", "e", "g"}));
    EXPECT_EQ(got.messages, (QStringList{compiling(), INVALID.arg("delete")}));
}

TEST_F(Compiler, CommandsAreTakenForThisSystemWithTheirArguments)
{
    writeManifest([](QSettings &ini) {
        ini.beginGroup("preinstall");
        // A list value holds systems separated by "::" first, then arguments separated by "::"
        // with __OV3_DIR__ replaced by the install directory, then "optional" in either case to
        // make the command not required.
        ini.setValue("tools/prepare", QStringList{"win64::MAC", "--dir=__OV3_DIR__::-v"});
        ini.setValue("tools/windows", QStringList{"win32::win64"});
        ini.setValue("tools/macos", QStringList{"macos", "a"});
        ini.setValue("tools/twice", QStringList{"mac::Mac", "", "optional"});
        ini.endGroup();
        ini.beginGroup("postinstall");
        ini.setValue("tools/finish", QStringList{"mac", "__OV3_DIR__x::__OV3_DIR__", "Optional"});
        ini.setValue("tools/bare", "mac");
        ini.endGroup();
    });
    // prepare is taken because MAC matches regardless of case, windows and macos are not taken,
    // and twice appears twice because both mac and Mac match; bare, a plain string, has no
    // arguments and is required.
    const Compiled got = compile();
    ASSERT_TRUE(got.ok);
    auto show = [](const QList<PrePostInstallData> &list) {
        QStringList out;
        for (const PrePostInstallData &c : list)
            out << c.command + "(" + c.args.join("|") + ")" + (c.required ? "" : "?");
        return out;
    };
    // m_Install ends with a slash, so "--dir=__OV3_DIR__" becomes "--dir=" plus the whole
    // directory and "__OV3_DIR__x" ends in "Contents/x".
    const QString dir = m_Install;
    EXPECT_EQ(show(got.lists.preInstall),
              (QStringList{"tools/prepare(--dir=" + dir + "|-v)", "tools/twice()?",
                           "tools/twice()?"}));
    EXPECT_EQ(show(got.lists.postInstall),
              (QStringList{"tools/bare()", "tools/finish(" + dir + "x|" + dir + ")"}));
    // Command sections add no file work.
    EXPECT_TRUE(got.lists.downloads.isEmpty() && got.lists.replacements.isEmpty());
}

TEST_F(Compiler, SectionNamesAndKeysOutsideSections)
{
    install("Delete/x", OLD);
    writeManifest([](QSettings &ini) {
        ini.setValue("loose", line({sha(NEW), "44"})); // general part: ignored
        ini.beginGroup("Delete");                      // a file section
        ini.setValue("x", line({sha(NEW), "44"}));
        ini.endGroup();
    });
    const Compiled got = compile();
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(got.lists.downloads.size(), 1);
    // Delete with a capital letter is read as a file section, not as the deletion section, so x is
    // downloaded; its one counted line brings progress to 1.0.
    EXPECT_EQ(got.lists.downloads[0].section, "Delete");
    EXPECT_EQ(got.lists.downloads[0].name, "x");
    EXPECT_EQ(got.progress, QList<qreal>{1.0});
}

TEST_F(Compiler, MissingOrEmptyManifestEndsTheCompilation)
{
    // Every variant, from a missing file to binary bytes or a section without keys, ends in the
    // same failure and message.
    const struct Row {
        const char *what;
        QByteArray bytes; // null: no manifest
    } rows[] = {
        {"missing", {}},
        {"empty", ""},
        {"no sections", "key=value\n"},
        {"an executable", QByteArray("\x7f" "ELF\x02\x01\x01\x00\x00\n\xff\xfe", 13)},
        {"empty section", "[main]\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QFile::remove(manifestPath());
        if (!row.bytes.isNull()) {
            ASSERT_TRUE(writeFile(manifestPath(), row.bytes));
        }
        const Compiled got = compile();
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.messages, (QStringList{compiling(), "No files in product ini"}));
    }
}

TEST_F(Compiler, InvalidLinesAreSkippedOrEndTheCompilation)
{
    const QString h = sha(NEW);
    // Problems in an ordinary line cost only that line; any problem in a patch line, including a
    // patch key in the deletion section, fails the compilation. 9223372036854775808 and
    // 18446744073709551616 are 2^63 and 2^64, just past the signed and unsigned 64-bit ranges.
    const struct Row {
        const char *what;
        const char *section;
        QString key;
        QString value;
        bool fatal; // else the line is skipped with the warning and the good line still counts
    } rows[] = {
        {"three fields", "main", "f", line({h, "1", h}), false},
        {"one field", "main", "f", h, false},
        {"six fields", "main", "f", line({h, "1", h, "1", "f", ""}), false},
        {"negative size", "main", "f", line({h, "-1"}), false},
        {"size with blank", "main", "f", line({h, " 1"}), false},
        {"size not a number", "main", "f", line({h, "ten"}), false},
        {"size beyond 63 bits", "main", "f", line({h, "9223372036854775808"}), false},
        {"size beyond 64 bits", "main", "f", line({h, "18446744073709551616"}), false},
        {"short hash", "main", "f", line({"abc", "1"}), false},
        {"empty hash", "main", "f", line({"", "1"}), false},
        {"installed hash missing", "main", "f", line({h, "1", "", "1", "g"}), false},
        {"key climbs out", "main", "../f", line({h, "1"}), false},
        {"key in the middle climbs out", "main", "a/../../f", line({h, "1"}), false},
        {"key with dot segment", "main", "a/./f", line({h, "1"}), false},
        {"installed name climbs out", "main", "f", line({h, "1", h, "1", "../../f"}), false},
        {"installed name absolute", "main", "f", line({h, "1", h, "1", "/etc/f"}), false},
        {"section climbs out", "..", "f", line({h, "1"}), false},
        {"patch with four fields", "main", "f_patch_", line({h, "1", h, "1"}), true},
        {"patch with a bad size", "main", "f_patch_", line({h, "x", h, "1", "g"}), true},
        {"patch key climbs out", "main", "../f_patch_", line({h, "1", h, "1", "g"}), true},
        {"patch target climbs out", "main", "f_patch_", line({h, "1", h, "1", "../g"}), true},
        {"patch in the deletions", "delete", "f_patch_", line({h, "1"}), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        writeManifest([&](QSettings &ini) {
            // A key with a slash written at top level lands as good in section main, a valid line
            // that has to survive every non-fatal row.
            ini.setValue("main/good", line({h, "44"}));
            ini.beginGroup(row.section);
            ini.setValue(row.key, row.value);
            ini.endGroup();
        });
        const Compiled got = compile();
        EXPECT_EQ(got.ok, !row.fatal);
        // Either way the messages are exactly the compiling line and one warning naming the bad
        // line's section.
        EXPECT_EQ(got.messages, (QStringList{compiling(), INVALID.arg(row.section)}));
        if (row.fatal)
            continue;
        ASSERT_EQ(got.lists.downloads.size(), 1);
        EXPECT_EQ(got.lists.downloads[0].name, "good");
    }
}

TEST_F(Compiler, ManifestPinnedOnDiskReadsAsWritten)
{
    // Keys with "/" are stored with a backslash, non-ASCII names percent-escaped, a value with
    // a comma is a list, and empty fields stay fields.
    const QString h = sha(NEW);
    const QByteArray text = "[General]\nloose=1\n\n"
                            "[main]\n"
                            "bin\\x%E4y._lzma2_=" + h.toLatin1() + "::12::" + h.toLatin1() +
                            "::44::bin/x\\xe4y\n"
                            "plain=" + h.toLatin1() + "::7::::::\n"
                            "listed=\"" + h.toLatin1() + "::1\", 2\n"
                            "\n[postinstall]\n"
                            "tools\\run=mac, a::b, optional\n";
    ASSERT_TRUE(writeFile(manifestPath(), text));
    const Compiled got = compile();
    ASSERT_TRUE(got.ok);
    // The single warning comes from listed, whose comma makes it a list rather than one value; the
    // other two main lines are accepted.
    EXPECT_EQ(got.messages, (QStringList{compiling(), INVALID.arg("main")}));
    ASSERT_EQ(got.lists.replacements.size(), 2);
    const ReplaceData &packed = got.lists.replacements[0];
    EXPECT_EQ(packed.name, QString::fromUtf8("bin/xäy._lzma2_"));
    EXPECT_EQ(packed.installName, QString::fromUtf8("bin/xäy"));
    // The replacement's size is the installed file's 44 from field four, not the download's 12.
    EXPECT_EQ(packed.size, 44u);
    const ReplaceData &plain = got.lists.replacements[1];
    EXPECT_EQ(plain.name, "plain");
    EXPECT_TRUE(plain.installName.isEmpty());
    // plain has five fields with the last three empty and is handled like a two-field line: no
    // installed name, and the replacement's hash equals the download's own.
    EXPECT_EQ(plain.sha512, got.lists.downloads[1].sha512);
    EXPECT_EQ(got.lists.downloads[1].size, 7u);
    ASSERT_EQ(got.lists.postInstall.size(), 1);
    EXPECT_EQ(got.lists.postInstall[0].command, "tools/run");
    // The list value "mac, a::b, optional" gives command tools/run with arguments a and b, not
    // required.
    EXPECT_EQ(got.lists.postInstall[0].args, (QStringList{"a", "b"}));
    EXPECT_FALSE(got.lists.postInstall[0].required);
}

TEST_F(Compiler, UpdaterModeCopiesUnchangedFilesLikeTheInstallation)
{
    // Updater mode reads update_macosx.ini, and keys in common_client name files under
    // SharedSupport/ in the installation.
    m_Config.m_ClientUpdate = 0;
    install("SharedSupport/update.app/Contents/MacOS/update", NEW);
    install("SharedSupport/update.app/Contents/Resources/a.qm", OLD);
    install("SharedSupport/update.app/Contents/Info.plist", PACKED);
    writeManifest([](QSettings &ini) {
        ini.beginGroup("common_client");
        ini.setValue("update.app/Contents/MacOS/update._lzma2_",
                     line({sha(PACKED), "1", sha(NEW), "44", "update.app/Contents/MacOS/update"}));
        ini.setValue("update.app/Contents/Resources/a.qm", line({sha(NEW), "44"}));
        ini.setValue("update.app/Contents/Info.plist", line({sha(PACKED), "34"}));
        ini.endGroup();
    });
    const Compiled got = compile();
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.messages.first(), "Compiling download and replace list for updater");
    // Installed files that already match, update (NEW against its 44-byte hash) and Info.plist
    // (PACKED), are copied into this staging directory in temp; a.qm holds OLD while NEW is
    // wanted, so it becomes the only replacement.
    const QString staged = m_Temp + "/SharedSupport/update.app/Contents/";
    EXPECT_EQ(readFile(staged + "MacOS/update"), NEW);
    EXPECT_EQ(readFile(staged + "Info.plist"), PACKED);
    EXPECT_FALSE(QFile::exists(staged + "Resources/a.qm")) << "a changed file is downloaded";
    ASSERT_EQ(got.lists.replacements.size(), 1);
    EXPECT_EQ(got.lists.replacements[0].installPath(),
              "SharedSupport/update.app/Contents/Resources/a.qm");

    // A continued session finds its copies; a copy that cannot be made fails the compilation,
    // since the new updater would lack the file.
    EXPECT_TRUE(compile().ok);
    QFile::remove(staged + "Info.plist");
    // A directory now occupies Info.plist's staging path, so the copy can no longer be made there.
    ASSERT_TRUE(QDir().mkpath(staged + "Info.plist/x"));
    const Compiled broken = compile();
    EXPECT_FALSE(broken.ok);
    EXPECT_TRUE(broken.messages.contains(
        QString("Could not copy '%1' to '%2'")
            .arg(m_Install + "/SharedSupport/update.app/Contents/Info.plist", staged + "Info.plist")));
}

TEST_F(Compiler, TaskHandsOverTheListsOnlyOnSuccess)
{
    install("bin/y", OLD);
    for (bool valid : {true, false}) {
        SCOPED_TRACE(valid ? "valid" : "invalid patch line");
        writeManifest([&](QSettings &ini) {
            ini.setValue("main/bin/y", line({sha(NEW), "44"}));
            ini.setValue("delete/bin/y", "1");
            // A two-field patch line is fatal, which makes the task fail.
            if (!valid)
                ini.setValue("main/bin/y_patch_", "1::2");
        });
        // The target starts with a deletion "before": a successful task replaces the lists,
        // leaving only bin/y, while a failed one leaves the target as it was.
        WorkLists target;
        target.deletions.append(DeleteData{"before", false});
        QObject parent;
        MakeDownloadReplaceListTaskSpecification task(&m_Config, &target, &parent, 0.05);
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        task.execute();
        // Workers and queued events are drained before the state and lists are checked.
        waitForWorkersAndEvents();
        EXPECT_EQ(task.taskState(),
                  valid ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
        EXPECT_EQ(target.replacements.size(), valid ? 1 : 0);
        EXPECT_EQ(target.deletions.size(), 1);
        EXPECT_EQ(target.deletions[0].path, valid ? "bin/y" : "before");
        if (valid) {
            // On success the last progress value equals the weight 0.05 given at construction.
            EXPECT_DOUBLE_EQ(progress.last().at(0).toReal(), 0.05);
        }
    }
}

TEST_F(Compiler, RepeatedKeysAndSectionsGiveOneEntry)
{
    const QByteArray h = sha(NEW).toLatin1();
    // x appears twice in one [main] block and again in a repeated [main] after [delete]; the
    // result is still one replacement and one download named x.
    ASSERT_TRUE(writeFile(manifestPath(), "[main]\nx=" + h + "::1\nx=" + h + "::2\n[delete]\n"
                                          "[main]\nx=" + h + "::3\n"));
    const Compiled got = compile();
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(got.lists.replacements.size(), 1);
    ASSERT_EQ(got.lists.downloads.size(), 1);
    EXPECT_EQ(got.lists.downloads[0].name, "x");
}
