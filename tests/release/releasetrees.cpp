// Lays out client bundles the way a build of the client does.
#include "releasetrees.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <deltapatch/container.h>

namespace releasetest {
namespace {

QByteArray fixture(const QString& name)
{
    return readFile(RELEASE_FIXTURE_DIR "/" + name);
}

void writeTree(const QString& contents, const QMap<QString, QByteArray>& files)
{
    for (auto it = files.begin(); it != files.end(); ++it)
        writeFile(contents + '/' + it.key(), it.value());
}

QMap<QString, QByteArray> commonFiles()
{
    return {{"Resources/nested/deep/data.txt", QByteArray(3000, 'n')},
            {"SharedSupport/translations/update_de.qm", "Übersetzung"},
            {"Frameworks/libstable.so", QByteArray(5000, 's')}};
}

} // namespace

void makeBuildTrees(const QString& root)
{
    QMap<QString, QByteArray> older = commonFiles(), old = commonFiles(), now = commonFiles();
    older["Frameworks/libcore.so"] = old["Frameworks/libcore.so"] = fixture("lib.old");
    older["MacOS/Orvane"] = fixture("app.old");
    old["MacOS/Orvane"] = fixture("app.old");
    old["SharedSupport/update.app/Contents/MacOS/update"] = fixture("app.old");
    older["Resources/readme.txt"] = "Orvane 0.9\n";
    old["Resources/readme.txt"] = "Orvane 1.0\n";
    old["Resources/vanishing.txt"] = older["Resources/vanishing.txt"] = "gone soon\n";
    old["Resources/olddir/a.txt"] = "a";
    old["Resources/olddir/sub/b.txt"] = "b";
    old["Resources/Grüße/straße.txt"] = "alt";
    now["Frameworks/libcore.so"] = fixture("lib.new");
    now["MacOS/Orvane"] = fixture("app.new");
    now["SharedSupport/update.app/Contents/MacOS/update"] = fixture("app.new");
    now["Resources/readme.txt"] = "Orvane 1.1\n";
    now["Resources/Grüße/straße.txt"] = "neu";
    now["Resources/empty"] = QByteArray();
    old["Resources/was-empty.txt"] = QByteArray();
    now["Resources/was-empty.txt"] = "filled now\n";
    now["Plugins/platforms/libqoffscreen.so"] = fixture("lib.new").left(4096);
    writeTree(root + "/older", older);
    writeTree(root + "/old", old);
    writeTree(root + "/new", now);
}

QStringList buildArgs(const QString& root, const QString& key, const QString& out)
{
    return {"build",
            "--key",
            key,
            "--version",
            "110",
            "--display",
            "1.1",
            "--new",
            root + "/new",
            "--old",
            "100=" + root + "/old",
            "--old",
            "90=" + root + "/older",
            "--out",
            out};
}

bool unpackManifest(const QString& versionDir, const QString& name, const QString& plain)
{
    return deltapatch::UnpackContainer(QFile::encodeName(versionDir + '/' + name + "._lzma2_"),
                                       QFile::encodeName(plain));
}

QString sha512Of(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
}

QStringList fields(QSettings& ini, const QString& section, const QString& key)
{
    ini.beginGroup(section);
    const QStringList result = ini.value(key).toString().split("::");
    ini.endGroup();
    return result;
}

QTemporaryDir* ReleaseBuildTest::s_Dir = nullptr;
QString ReleaseBuildTest::s_BuildOutput;

void ReleaseBuildTest::SetUpTestSuite()
{
    s_Dir = new QTemporaryDir;
    ASSERT_EQ(runTool({"keygen", root() + "/key"}).exitCode, 0);
    makeBuildTrees(root());
    const RunResult built = runTool(buildArgs(root(), key(), root() + "/server"));
    ASSERT_EQ(built.exitCode, 0) << built.err.toStdString();
    s_BuildOutput = built.out;
    for (const QString name : {"ov3_client_macosx.ini", "update_macosx.ini"})
        ASSERT_TRUE(unpackManifest(version(), name, root() + '/' + name));
}

} // namespace releasetest
