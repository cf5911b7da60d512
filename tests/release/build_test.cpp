// build: the published tree read back as the updater reads it, reproducibility, and the
// refusals that come before anything is written.
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <deltapatch/container.h>
#include <deltapatch/ensemble.h>

#include "releasetrees.h"

namespace releasetest {
namespace {

// The new file's line: the container's hash and size, the installed hash and size, the name;
// and the container unpacks to the installed file.
void expectFileLine(QSettings& ini, const QString& versionDir, const QString& section,
                    const QString& name, const QByteArray& installed)
{
    // A fatal ASSERT below ends only this helper, not the calling test, so each file in the
    // caller's loop is still checked; the trace names the file whose line failed.
    SCOPED_TRACE(name.toStdString());
    // The key carries the container suffix while the fifth field holds the bare name, so both
    // spellings of the same name must agree.
    const QStringList f = fields(ini, section, name + "._lzma2_");
    ASSERT_EQ(f.size(), 5);
    // The manifest section doubles as the directory below the version directory, so a line in
    // [client] points into client/.
    const QString container = versionDir + '/' + section + '/' + name + "._lzma2_";
    EXPECT_EQ(f[0], sha512Of(readFile(container)));
    EXPECT_EQ(f[1], QString::number(QFileInfo(container).size()));
    EXPECT_EQ(f[2], sha512Of(installed));
    EXPECT_EQ(f[3], QString::number(installed.size()));
    EXPECT_EQ(f[4], name);
    // The unpacked copy is removed afterwards so the version directory keeps only what the build
    // wrote.
    const QString unpacked = container + ".out";
    ASSERT_TRUE(
        deltapatch::UnpackContainer(QFile::encodeName(container), QFile::encodeName(unpacked)));
    EXPECT_EQ(readFile(unpacked), installed);
    QFile::remove(unpacked);
}

TEST_F(ReleaseBuildTest, ClientManifestNamesEveryNewFileWithItsContainer)
{
    QSettings ini(root() + "/ov3_client_macosx.ini", QSettings::IniFormat);
    EXPECT_EQ(ini.childGroups(), QStringList({"client", "common_client", "delete"}));
    const QString now = root() + "/new/";
    // The manifest name and the tree path differ for common_client: its names are relative to
    // SharedSupport, e.g. "update.app/Contents/MacOS/update" comes from
    // "SharedSupport/update.app/Contents/MacOS/update". The rows include a non-ASCII name, a
    // nested path and an empty file.
    const struct {
        QString section, name, path;
    } files[] = {
        {"client", "Frameworks/libcore.so", "Frameworks/libcore.so"},
        {"client", "MacOS/Orvane", "MacOS/Orvane"},
        {"client", "Resources/readme.txt", "Resources/readme.txt"},
        {"client", "Resources/Grüße/straße.txt", "Resources/Grüße/straße.txt"},
        {"client", "Resources/nested/deep/data.txt", "Resources/nested/deep/data.txt"},
        {"client", "Resources/empty", "Resources/empty"},
        {"common_client", "update.app/Contents/MacOS/update",
         "SharedSupport/update.app/Contents/MacOS/update"},
        {"common_client", "translations/update_de.qm", "SharedSupport/translations/update_de.qm"},
    };
    for (const auto& file : files)
        expectFileLine(ini, version(), file.section, file.name, readFile(now + file.path));
}

TEST_F(ReleaseBuildTest, PatchesTurnEachDistinctOldFileIntoTheNewOne)
{
    QSettings ini(root() + "/ov3_client_macosx.ini", QSettings::IniFormat);
    ini.beginGroup("client");
    // Only keys ending in "_patch_" are patch lines; the group is closed before fields() reads by
    // section name.
    QStringList patchKeys = ini.allKeys().filter(QRegularExpression("_patch_$"));
    ini.endGroup();
    // libcore.so is the same in 90 and 100: one patch; the Mach-O program changed too.
    EXPECT_EQ(patchKeys.filter("Frameworks/libcore.so").size(), 1);
    EXPECT_EQ(patchKeys.filter("MacOS/Orvane").size(), 1);
    // The patch applier cannot map an empty old file, so none is made from one.
    EXPECT_EQ(patchKeys.filter("was-empty").size(), 0);
    for (const QString& key : patchKeys) {
        SCOPED_TRACE(key.toStdString());
        // Patch lines have five fields: the patch's hash and size, the hash of the old file it
        // applies to, and in the fifth the name of the new file.
        const QStringList f = fields(ini, "client", key);
        ASSERT_EQ(f.size(), 5);
        const QString patch = server("client", key);
        EXPECT_EQ(f[0], sha512Of(readFile(patch)));
        EXPECT_EQ(f[1], QString::number(QFileInfo(patch).size()));
        // The new file's own line supplies its container size and its installed hash.
        const QStringList target = fields(ini, "client", f[4] + "._lzma2_");
        // Each patch must be at most seven eighths of the container it replaces: a container of
        // 800 bytes allows a patch of up to 700.
        EXPECT_LE(f[1].toLongLong() * 8, target[1].toLongLong() * 7);
        // Both old trees are tried, and only the one whose file hashes to the patch's source hash
        // is patched; the other is skipped, not failed.
        for (const QString tree : {"/old/", "/older/"}) {
            const QString source = root() + tree + f[4];
            if (sha512Of(readFile(source)) != f[2])
                continue;
            const QString out = root() + "/patched";
            EXPECT_EQ(deltapatch::ApplyEnsemblePatchFiles(QFile::encodeName(source),
                                                          QFile::encodeName(patch),
                                                          QFile::encodeName(out)),
                      deltapatch::STATUS_OK);
            // The patched output is the same path each time, and is overwritten for every tree and
            // key.
            EXPECT_EQ(sha512Of(readFile(out)), target[2]);
        }
    }
}

TEST_F(ReleaseBuildTest, VanishedFilesAndWholeDirectoriesAreDeleted)
{
    QSettings ini(root() + "/ov3_client_macosx.ini", QSettings::IniFormat);
    ini.beginGroup("delete");
    // The deletion list is exactly these two paths; the directory is marked 2 and the single file
    // 1.
    EXPECT_EQ(ini.allKeys(), QStringList({"Resources/olddir", "Resources/vanishing.txt"}));
    EXPECT_EQ(ini.value("Resources/olddir").toInt(), 2);
    EXPECT_EQ(ini.value("Resources/vanishing.txt").toInt(), 1);
}

TEST_F(ReleaseBuildTest, UpdaterManifestListsWhatTheStagedUpdaterNeeds)
{
    QSettings client(root() + "/ov3_client_macosx.ini", QSettings::IniFormat);
    QSettings updater(root() + "/update_macosx.ini", QSettings::IniFormat);
    EXPECT_EQ(updater.childGroups(), QStringList({"client", "common_client"}));
    updater.beginGroup("client");
    QStringList files = updater.allKeys().filter(QRegularExpression("_lzma2_$"));
    updater.endGroup();
    // The updater manifest names only these client files, not every new file of the release.
    EXPECT_EQ(files,
              QStringList({"Frameworks/libcore.so._lzma2_", "Frameworks/libstable.so._lzma2_",
                           "Plugins/platforms/libqoffscreen.so._lzma2_"}));
    updater.beginGroup("common_client");
    EXPECT_EQ(updater.allKeys().filter(QRegularExpression("_lzma2_$")),
              QStringList({"translations/update_de.qm._lzma2_",
                           "update.app/Contents/MacOS/update._lzma2_"}));
    updater.endGroup();
    // For these two libraries the updater's line must be the client manifest's line, field for
    // field.
    for (const QString key : {"Frameworks/libcore.so._lzma2_", "Frameworks/libstable.so._lzma2_"})
        EXPECT_EQ(fields(updater, "client", key), fields(client, "client", key));
}

TEST_F(ReleaseBuildTest, SignaturesVerifyWithOpensslAndTheTreeIsReadableByOthers)
{
    for (const QString name : {"ov3_client_macosx.ini", "update_macosx.ini"}) {
        SCOPED_TRACE(name.toStdString());
        // The signature is copied beside the plain manifest in root, which is what openssl checks
        // it against.
        QFile::copy(version() + '/' + name + ".sig", root() + '/' + name + ".sig");
        EXPECT_TRUE(opensslVerifies(root() + "/key/public.der", root() + '/' + name,
                                    root() + '/' + name + ".sig"));
    }
    struct stat info;
    ASSERT_EQ(stat(QFile::encodeName(version()).constData(), &info), 0);
    // The version directory must be readable and traversable by others: mode 0755.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // Hidden entries are listed too, so a leftover temporary file beside "110" would fail the
    // test.
    EXPECT_EQ(
        QDir(root() + "/server").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList({"110"}));
    EXPECT_TRUE(s_BuildOutput.contains("download from 100")) << s_BuildOutput.toStdString();
}

// Keys are paths relative to the tree, hidden files included; a QMap keeps them sorted, so two
// trees compare regardless of walk order.
QMap<QString, QByteArray> treeBytes(const QString& dir)
{
    QMap<QString, QByteArray> bytes;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        bytes.insert(path.mid(dir.size()), readFile(path));
    }
    return bytes;
}

TEST_F(ReleaseBuildTest, BuildingTheSameInputsAgainGivesTheSameBytes)
{
    // The same inputs and key build a second time into a separate server directory.
    const RunResult again = runTool(buildArgs(root(), key(), path("again")));
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    const QMap<QString, QByteArray> first = treeBytes(version()),
                                    second = treeBytes(path("again/110"));
    // Comparing the key lists first shows which files differ in name before the byte comparison.
    EXPECT_EQ(first.keys(), second.keys());
    EXPECT_TRUE(first == second);
}

} // namespace
} // namespace releasetest
