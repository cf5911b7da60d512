// The release description file: what a release adds to what the build trees say.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace release {

struct ReleaseDescription {
    QString defaultSection = QStringLiteral("client"); // [files] section=
    QMap<QString, QString> sectionByPrefix;            // [sections] path prefix = section
    QStringList updaterPaths = {QStringLiteral("Frameworks"), QStringLiteral("Plugins")};
    QMap<QString, bool> deletions;                   // [delete] path = 1 or 2 (recursive)
    QMap<QString, QVariant> preInstall, postInstall; // command = OS list, args, optional

    // The server section of a file below Contents that is not below SharedSupport/.
    QString sectionFor(const QString& path) const;
};

// Reads the INI file at `path`. Refuses unknown groups and keys, section names the updater
// would take for something else, deletion values other than 1 and 2, and commands without an
// OS list, each with a one-line reason.
bool readReleaseDescription(const QString& path, ReleaseDescription* description, QString* error);

// Why `name` cannot be a file section, or an empty string when it can.
QString badSectionReason(const QString& name);

} // namespace release
