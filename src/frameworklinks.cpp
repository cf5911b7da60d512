// Repairs the links by which the client bundle's tool applications find the shared frameworks.
#include "frameworklinks.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace
{

const char* const frameworksFromTool = "../../../../Frameworks/";

void repairQtLinks(const QString& sharedSupport)
{
    static const char* const apps[] = {"update", "package_inst", "error_report",
                                       "QtWebEngineProcess"};
    static const char* const frameworks[] = {
        "Core", "Gui", "Widgets", "Network", "PrintSupport", "Quick", "Qml", "WebChannel",
        "WebEngineCore", "WebEngineWidgets", "Positioning"};
    for (const char* app : apps) {
        const QString dir = sharedSupport + app + ".app/Contents/Frameworks";
        for (const char* framework : frameworks) {
            const QString library = QString("libQt5") + framework + ".dylib";
            const QString target = frameworksFromTool + library;
            if (QFile::exists(dir + "/" + library))
                continue;
            if (!QFileInfo::exists(QDir::cleanPath(dir + "/" + target))) {
                // Without its target a link would only dangle; the client does not ship it.
                qDebug() << "Skipping tools framework symlink, no target:" << target << "in" << dir;
                continue;
            }
            QDir().mkdir(dir);
            if (FrameworkLinks::linkIfTargetExists(target, dir + "/" + library))
                qDebug() << "Creating tools framework symlink:" << target;
        }
    }
}

void repairWebEngineLinks(const QString& sharedSupport)
{
    const QString macos = sharedSupport + "QtWebEngineProcess.app/Contents/MacOS/";
    for (const char* name : {"icudtl.dat", "qtwebengine_resources.pak",
                             "qtwebengine_resources_100p.pak", "qtwebengine_resources_200p.pak"})
        FrameworkLinks::linkIfTargetExists(QString("../../../../Resources/") + name, macos + name);
    FrameworkLinks::linkIfTargetExists("../../../../qtwebengine_locales",
                                       macos + "qtwebengine_locales");
}

} // namespace

void FrameworkLinks::repair(const QString& installDir)
{
    const QString sharedSupport = installDir + "SharedSupport/";
    repairQtLinks(sharedSupport);
    linkIfTargetExists(QString(frameworksFromTool) + "libquazip.dylib",
                       sharedSupport + "error_report.app/Contents/Frameworks/libquazip.dylib");
    repairWebEngineLinks(sharedSupport);
}

bool FrameworkLinks::linkIfTargetExists(const QString& target, const QString& linkPath)
{
    const QFileInfo link(linkPath);
    // Resolved by name, so that it also works before the link's directory exists.
    if (!QFileInfo::exists(QDir::cleanPath(link.absolutePath() + "/" + target))) {
        qDebug() << "Not linking" << linkPath << "to missing" << target;
        return false;
    }
    if (link.exists())
        return false;
    // A dangling link is no use to anybody; one to an existing target takes its place.
    if (link.isSymLink())
        QFile::remove(linkPath);
    return QFile::link(target, linkPath);
}
