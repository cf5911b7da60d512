// check on damaged trees, the download report for installations, and build's refusals.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>

#include <deltapatch/container.h>

#include "releasetrees.h"

namespace releasetest {
namespace {

using ReleaseCheckTest = ReleaseBuildTest;

// cp -a keeps modes and links; a failed copy is recorded without stopping, and the destination
// path is returned either way.
QString copyTree(const QString& from, const QString& to)
{
    const RunResult copied = runProgram("cp", {"-a", from, to});
    EXPECT_EQ(copied.exitCode, 0) << copied.err.toStdString();
    return to;
}

TEST_F(ReleaseCheckTest, CheckRefusesOneFlippedByteInAnyKindOfFile)
{
    const QString publicKey = root() + "/key/public.der";
    // The undamaged tree must pass first, so each later refusal comes from the flipped byte alone.
    ASSERT_EQ(runTool({"check", "--key", publicKey, version()}).exitCode, 0);
    // value(0) gives an empty name when no patch exists, which the assertion below catches.
    const QString patch =
        QDir(version() + "/client/MacOS").entryList({"*_patch_"}, QDir::Files).value(0);
    ASSERT_FALSE(patch.isEmpty());
    // One file of each kind: both packed manifests, both signatures, a container, a patch, a
    // common_client container and the container of an empty file.
    const QString damaged[] = {"ov3_client_macosx.ini._lzma2_",
                               "ov3_client_macosx.ini.sig",
                               "update_macosx.ini._lzma2_",
                               "update_macosx.ini.sig",
                               "client/MacOS/Orvane._lzma2_",
                               "client/MacOS/" + patch,
                               "common_client/translations/update_de.qm._lzma2_",
                               "client/Resources/empty._lzma2_"};
    for (const QString& file : damaged) {
        // Each file is damaged at offset 0 and again at -1, each time in its own fresh copy.
        for (const qint64 offset : {qint64(0), qint64(-1)}) {
            SCOPED_TRACE((file + ' ' + QString::number(offset)).toStdString());
            // A fresh copy per case keeps exactly one byte changed; the copy is removed afterwards
            // so the next copyTree starts from an empty destination.
            const QString copy = copyTree(version(), path("copy"));
            flipByte(copy + '/' + file, offset);
            expectOneLineFailure(runTool({"check", "--key", publicKey, copy}), 1);
            QDir(copy).removeRecursively();
        }
    }
}

// A manifest signed with the right key is still refused when a line would be misread.
TEST_F(ReleaseCheckTest, CheckRefusesSignedManifestsWithMalformedLines)
{
    // 128 hex characters is the length of a SHA-512 digest, so these lines fail on structure, not
    // on the hash's length.
    const QString hash(128, 'a');
    const QByteArray h = hash.toLatin1();
    // The cases are: a file line with three fields, a value with a comma, a patch line with four
    // fields, a patch naming a file that does not exist, a deletion marked 12, and an empty
    // postinstall command.
    const QByteArray bad[] = {"[client]\nthree._lzma2_=" + h + "::1::2\n",
                              "[client]\ncomma._lzma2_=" + h + "::1," + h + "::1::x\n",
                              "[client]\nshort._patch_=" + h + "::1::" + h + "::1\n",
                              "[client]\nstray._patch_=" + h + "::1::" + h + "::1::no/such/file\n",
                              "[delete]\nResources/x=12\n",
                              "[postinstall]\nbin/x=\"\"\n"};
    for (const QByteArray& line : bad) {
        SCOPED_TRACE(line.toStdString());
        const QString copy = copyTree(version(), path("copy"));
        const QString plain = path("ov3_client_macosx.ini");
        // The bad line is appended to the plain manifest, then packed over the copy's manifest and
        // signed with the right key, so only the content can cause the refusal.
        writeFile(plain, readFile(root() + "/ov3_client_macosx.ini") + "\n" + line);
        ASSERT_TRUE(deltapatch::PackContainer(
            QFile::encodeName(plain), QFile::encodeName(copy + "/ov3_client_macosx.ini._lzma2_"),
            false));
        ASSERT_EQ(runTool({"sign", "--key", key(), plain}).exitCode, 0);
        // The old signature is removed first because QFile::rename does not overwrite an existing
        // file.
        QFile::remove(copy + "/ov3_client_macosx.ini.sig");
        ASSERT_TRUE(QFile::rename(plain + ".sig", copy + "/ov3_client_macosx.ini.sig"));
        const RunResult checked = runTool({"check", "--key", key(), copy});
        expectOneLineFailure(checked, 1);
        // The message must name the manifest and the bracketed section of the bad line.
        EXPECT_TRUE(checked.err.contains("ov3_client_macosx.ini: [")) << checked.err.toStdString();
        QDir(copy).removeRecursively();
    }
}

TEST_F(ReleaseCheckTest, CheckRefusesStrayFilesAndOtherKeys)
{
    const QString copy = copyTree(version(), path("copy"));
    // A file named in no manifest is refused even though every listed file is intact.
    writeFile(copy + "/client/extra.txt", "not in any manifest");
    expectOneLineFailure(runTool({"check", "--key", root() + "/key/public.der", copy}), 1);
    // The undamaged tree checked against another public key is refused too.
    expectOneLineFailure(runTool({"check", "--key", sourcePath("keys/demo/public.der"), version()}),
                         1);
}

TEST_F(ReleaseCheckTest, CheckAppliesPatchesAndReportsWhatInstallationsDownload)
{
    const RunResult checked =
        runTool({"check", "--key", root() + "/key/public.der", version(), "--installed",
                 root() + "/old", "--installed", root() + "/new"});
    ASSERT_EQ(checked.exitCode, 0) << checked.err.toStdString();
    const QString out = checked.out;
    // Patches are counted across both installations together.
    EXPECT_TRUE(out.contains("patches applied: 3\n")) << out.toStdString();
    // The text between the first and second "installation " is the first installation's report,
    // the old tree.
    const QString oldReport = out.section("installation ", 1, 1);
    EXPECT_TRUE(oldReport.contains("patch Frameworks/libcore.so")) << out.toStdString();
    // Resources/empty is downloaded whole because no patch is made from or for an empty file.
    EXPECT_TRUE(oldReport.contains("whole Resources/empty")) << out.toStdString();
    EXPECT_FALSE(oldReport.contains("data.txt")) << out.toStdString();
    // The new tree already matches the release, so it downloads nothing.
    EXPECT_TRUE(
        out.section("installation ", 2, 2).contains("downloads 0 whole files and 0 patches"))
        << out.toStdString();
}

// Inputs that build refuses with one line, before it writes anything.
class ReleaseRefusalTest : public ReleaseTest {
protected:
    void SetUp() override
    {
        // The "keep" file lets expectRefused prove the server directory was neither cleared nor
        // added to.
        makeBuildTrees(m_Dir.path());
        writeFile(path("server/keep"), "");
    }
    void expectRefused(const QStringList& extra = {}, const QString& key = QString())
    {
        // The demo private key is used unless another is given; extra arguments go after the usual
        // ones.
        const QStringList args =
            buildArgs(m_Dir.path(), key.isEmpty() ? demoKey() : key, path("server")) + extra;
        expectOneLineFailure(runTool(args), 1);
        EXPECT_EQ(
            QDir(path("server")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({"keep"}));
    }
    static QString demoKey() { return sourcePath("keys/demo/private.pem"); }
};

TEST_F(ReleaseRefusalTest, NamesTheManifestCannotHold)
{
    // Names containing "::" or ",", leading or trailing spaces, a space before a slash, or a
    // backslash.
    const QString names[] = {"Resources/a::b.txt",   "Resources/a,b.txt",
                             "Resources/trailing ",  " Resources/leading.txt",
                             "Resources/dir /x.txt", "Resources/back\\slash"};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        writeFile(path("new/" + name), "x");
        expectRefused();
        // Each bad file is removed so the next name is refused on its own.
        QFile::remove(path("new/" + name));
    }
}

TEST_F(ReleaseRefusalTest, SymbolicLinksUnlessSkipped)
{
    ASSERT_TRUE(QFile::link("readme.txt", path("new/Resources/link.txt")));
    expectRefused();
    // The trees themselves may be reached through links.
    ASSERT_TRUE(QFile::link(path("old"), path("old-link")));
    QStringList args = buildArgs(m_Dir.path(), demoKey(), path("server"));
    // Only the old tree's argument is redirected through the link; the rest stays as built.
    args[args.indexOf("100=" + path("old"))] = "100=" + path("old-link");
    const RunResult built = runTool(args + QStringList{"--skip-links"});
    ASSERT_EQ(built.exitCode, 0) << built.err.toStdString();
    // With --skip-links the link is left out rather than packed.
    EXPECT_FALSE(QFileInfo::exists(path("server/110/client/Resources/link.txt._lzma2_")));
}

TEST_F(ReleaseRefusalTest, TreesThatCannotMakeARelease)
{
    copyTree(path("new"), path("same"));
    expectRefused({"--old", "80=" + path("same")});    // an old build equals the new one
    expectRefused({"--old", "81=" + path("missing")}); // no such tree
    // The copy differs from readme.txt only in case, which is refused.
    copyTree(path("new/Resources/readme.txt"), path("new/Resources/README.TXT"));
    expectRefused(); // names differing in case
    QFile::remove(path("new/Resources/README.TXT"));
    // The kinds tree holds a directory where the new tree has the file readme.txt.
    writeFile(path("kinds/Resources/readme.txt/inner"), "a directory where a file is now");
    expectRefused({"--old", "82=" + path("kinds")});
    ASSERT_EQ(runProgram("mkfifo", {path("new/Resources/pipe")}).exitCode, 0);
    expectRefused(); // a special file, which reading would block on
}

TEST_F(ReleaseRefusalTest, VersionsAndKeysThatDoNotFit)
{
    QDir().mkpath(path("server/110"));
    // An existing version directory is refused.
    expectOneLineFailure(runTool(buildArgs(m_Dir.path(), demoKey(), path("server"))), 1);
    QDir(path("server/110")).removeRecursively();
    // Once removed, the same build succeeds and publishes 110.
    ASSERT_EQ(runTool(buildArgs(m_Dir.path(), demoKey(), path("server"))).exitCode, 0);
    ASSERT_EQ(runTool({"keygen", path("key")}).exitCode, 0);
    QStringList next = buildArgs(m_Dir.path(), path("key/private.pem"), path("server"));
    // Version 120 is signed with a newly generated key rather than the one that signed 110, and is
    // refused without creating its directory.
    next[next.indexOf("110")] = "120";
    expectOneLineFailure(runTool(next), 1);
    EXPECT_FALSE(QFileInfo::exists(path("server/120")));
    // replaceInStrings runs on a copy, so next stays unchanged; passing the public key in place of
    // the private one is refused.
    expectOneLineFailure(runTool(QStringList(next).replaceInStrings(path("key/private.pem"),
                                                                    path("key/public.der"))),
                         1);
}

TEST_F(ReleaseTest, ReleaseDescriptionChoosesSectionsCommandsAndDeletions)
{
    makeBuildTrees(m_Dir.path());
    // [files] sets the default section, [sections] moves a directory to its own section, and the
    // pre- and postinstall values carry comma-separated fields.
    writeFile(path("release.ini"), "[files]\nsection=app\n[sections]\nResources/Grüße=texts\n"
                                   "[delete]\nResources/legacy.cfg=1\nLibrary/Old=2\n"
                                   "[preinstall]\nbin/prepare=mac, __OV3_DIR__::--quiet\n"
                                   "[postinstall]\nbin/finish=mac::win64, , optional\n");
    const RunResult built =
        runTool(buildArgs(m_Dir.path(), sourcePath("keys/demo/private.pem"), path("server")) +
                QStringList{"--release", path("release.ini")});
    ASSERT_EQ(built.exitCode, 0) << built.err.toStdString();
    ASSERT_TRUE(unpackManifest(path("server/110"), "ov3_client_macosx.ini", path("client.ini")));
    QSettings ini(path("client.ini"), QSettings::IniFormat);
    // value(4) yields an empty string when the line is short, so a missing line fails the
    // comparison instead of crashing.
    EXPECT_EQ(fields(ini, "texts", "Resources/Grüße/straße.txt._lzma2_").value(4),
              "Resources/Grüße/straße.txt");
    EXPECT_EQ(fields(ini, "app", "MacOS/Orvane._lzma2_").size(), 5);
    EXPECT_EQ(ini.value("delete/Library/Old").toInt(), 2);
    EXPECT_EQ(ini.value("delete/Resources/legacy.cfg").toInt(), 1);
    // QSettings splits the value at commas; "::" stays inside an item.
    EXPECT_EQ(ini.value("preinstall/bin/prepare").toStringList(),
              QStringList({"mac", "__OV3_DIR__::--quiet"}));
    EXPECT_EQ(ini.value("postinstall/bin/finish").toStringList(),
              QStringList({"mac::win64", "", "optional"}));
}

TEST_F(ReleaseRefusalTest, ReleaseDescriptionsThatWouldMislead)
{
    // Cases: reserved section names, a section name with a slash, a SharedSupport path, deleting a
    // file the new tree still has, deletion mark 3, an empty preinstall command, an unknown group
    // and a misspelled key.
    const QByteArray bad[] = {"[files]\nsection=delete\n",
                              "[files]\nsection=common_client\n",
                              "[sections]\nResources=pre/install\n",
                              "[sections]\nSharedSupport/x=other\n",
                              "[delete]\nResources/readme.txt=1\n",
                              "[delete]\nResources/x=3\n",
                              "[preinstall]\nbin/x=\n",
                              "[unknown]\nx=1\n",
                              "[files]\nsektion=x\n"};
    for (const QByteArray& text : bad) {
        SCOPED_TRACE(text.toStdString());
        writeFile(path("release.ini"), text);
        expectRefused({"--release", path("release.ini")});
    }
}

} // namespace
} // namespace releasetest

namespace releasetest {
namespace {

TEST_F(ReleaseCheckTest, InspectSummarisesPackedAndPlainManifestsAlike)
{
    const RunResult packed = runTool({"inspect", version() + "/ov3_client_macosx.ini._lzma2_"});
    const RunResult plain = runTool({"inspect", root() + "/ov3_client_macosx.ini"});
    ASSERT_EQ(packed.exitCode, 0) << packed.err.toStdString();
    ASSERT_EQ(plain.exitCode, 0) << plain.err.toStdString();
    // Output after the first line must match, so packed and plain manifests are summarised alike.
    EXPECT_EQ(packed.out.section('\n', 1), plain.out.section('\n', 1));
    for (const QString expected :
         {"version 110 (1.1)", "[client] 9 files", "[common_client] 2 files", "MacOS/Orvane",
          "patches from", "[delete] 2 paths", "Resources/olddir  (directory and contents)"})
        EXPECT_TRUE(packed.out.contains(expected)) << expected.toStdString() << "\n"
                                                   << packed.out.toStdString();
    // The published manifest must report no problem lines.
    EXPECT_FALSE(packed.out.contains("problem"));
}

TEST_F(ReleaseTest, InspectListsLinesTheUpdaterWouldMisread)
{
    const QString hash(128, 'a');
    // Three malformed lines: three fields, a comma in the value, and a patch naming no known file.
    writeFile(path("m.ini"), "[client]\nthree._lzma2_=" + hash.toLatin1() +
                                 "::1::2\n"
                                 "comma._lzma2_=a,b\nx._patch_=" +
                                 hash.toLatin1() + "::1::" + hash.toLatin1() + "::1::nothing\n");
    const RunResult inspected = runTool({"inspect", path("m.ini")});
    // Problem lines are reported, yet inspect still exits with 0.
    EXPECT_EQ(inspected.exitCode, 0);
    for (const QString key : {"three._lzma2_", "comma._lzma2_", "x._patch_"})
        EXPECT_TRUE(inspected.out.contains("problem: [client] " + key))
            << inspected.out.toStdString();
    // A manifest that does not exist fails with one line.
    expectOneLineFailure(runTool({"inspect", path("missing.ini")}), 1);
}

} // namespace
} // namespace releasetest
