// The links of the client bundle's tool applications: made only where their target exists.
#include "frameworklinks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace
{

// Creates the parent directories and an empty file. It returns false only when the file cannot be
// opened; the result of mkpath is not checked.
bool touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

} // namespace

TEST(FrameworkLinksTest, LinksOnlyToTargetsThatExist)
{
    // What is at the link path before repair runs.
    enum Before { Nothing, OwnFile, DanglingLink };
    struct Case {
        const char* name;
        QString link;   // below Contents/SharedSupport/
        QString target; // below Contents/, made when not empty
        Before before;
        QString expectedTarget; // what the link then points to; empty: no link
    } cases[] = {
        {"Qt library", "update.app/Contents/Frameworks/libQt5Core.dylib",
         "Frameworks/libQt5Core.dylib", Nothing, "../../../../Frameworks/libQt5Core.dylib"},
        {"Qt library not shipped", "package_inst.app/Contents/Frameworks/libQt5Quick.dylib", "",
         Nothing, ""},
        {"file of its own", "update.app/Contents/Frameworks/libQt5Gui.dylib",
         "Frameworks/libQt5Gui.dylib", OwnFile, ""},
        {"dangling link", "error_report.app/Contents/Frameworks/libQt5Network.dylib",
         "Frameworks/libQt5Network.dylib", DanglingLink, "../../../../Frameworks/libQt5Network.dylib"},
        {"quazip", "error_report.app/Contents/Frameworks/libquazip.dylib",
         "Frameworks/libquazip.dylib", Nothing, "../../../../Frameworks/libquazip.dylib"},
        {"web engine resource", "QtWebEngineProcess.app/Contents/MacOS/icudtl.dat",
         "Resources/icudtl.dat", Nothing, "../../../../Resources/icudtl.dat"},
        {"web engine resource not shipped",
         "QtWebEngineProcess.app/Contents/MacOS/qtwebengine_resources.pak", "", Nothing, ""},
        {"web engine locales", "QtWebEngineProcess.app/Contents/MacOS/qtwebengine_locales",
         "qtwebengine_locales/de.pak", Nothing, "../../../../qtwebengine_locales"},
    };
    // Each case gets a fresh root, so links made by one case cannot be seen by the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        const QString contents = root.path() + "/Orvane 3 Client.app/Contents/";
        const QString link = contents + "SharedSupport/" + c.link;
        // package_inst.app is not created, and update.app gets no Frameworks directory, so repair
        // must create directories only where a link is actually made.
        QDir().mkpath(contents + "SharedSupport/QtWebEngineProcess.app/Contents/MacOS");
        QDir().mkpath(contents + "SharedSupport/update.app/Contents");
        QDir().mkpath(contents + "SharedSupport/error_report.app/Contents/Frameworks");
        if (!c.target.isEmpty()) {
            ASSERT_TRUE(touch(contents + c.target));
        }
        if (c.before == OwnFile) {
            ASSERT_TRUE(touch(link));
        }
        if (c.before == DanglingLink) {
            // The dangling link points at a name that does not exist. Repair is expected to
            // replace it with the real link.
            ASSERT_TRUE(QFile::link("../nowhere", link));
        }

        FrameworkLinks::repair(contents);

        const QFileInfo made(link);
        // When no link is expected, a file of the case's own stays where it is, and otherwise
        // nothing may exist at the link path.
        if (c.expectedTarget.isEmpty()) {
            EXPECT_EQ(made.isSymLink(), false);
            EXPECT_EQ(made.exists(), c.before == OwnFile);
        } else {
            ASSERT_TRUE(made.isSymLink());
            // The link is checked by where it resolves. From
            // SharedSupport/update.app/Contents/Frameworks, four "../" steps climb to Contents, so
            // ../../../../Frameworks/libQt5Core.dylib lands on the shipped library. The paths are
            // compared as encoded bytes.
            EXPECT_EQ(QFile::encodeName(made.symLinkTarget()),
                      QFile::encodeName(QDir::cleanPath(made.absolutePath() + "/" + c.expectedTarget)));
            EXPECT_TRUE(made.exists()) << "resolves";
        }
        // No tool application gained a dangling link or an empty directory for nothing.
        EXPECT_FALSE(QFileInfo::exists(contents + "SharedSupport/package_inst.app"));
    }
}
