// Reads and checks the release description with QSettings, the manifest's own INI dialect.
#include "releasedescription.h"

#include <QFileInfo>
#include <QSettings>
#include <QTextCodec>

#include "bundletree.h"

namespace release {
namespace {

// QSettings reads the bytes of a key as Latin-1 whatever the file's codec; people write names
// in UTF-8, so a key whose bytes are valid UTF-8 is read as such.
QString nameOf(const QString& key)
{
    for (const QChar c : key) {
        if (c.unicode() > 0xFF)
            return key;
    }
    // A UTF-8 name read as Latin-1 shows each multibyte character as several characters;
    // converting back to bytes and decoding as UTF-8 restores "é" from its two bytes.
    const QByteArray bytes = key.toLatin1();
    QTextCodec::ConverterState state;
    const QString decoded =
        QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    // If the bytes are not valid UTF-8, the Latin-1 reading is kept.
    return state.invalidChars == 0 ? decoded : key;
}

bool readFiles(QSettings& ini, ReleaseDescription* description, QString* error)
{
    ini.beginGroup("files");
    // "section" is the only key allowed in [files]; any other key stops the whole read.
    for (const QString& key : ini.childKeys()) {
        if (key != QLatin1String("section"))
            return *error = QStringLiteral("unknown key [files] %1").arg(key), false;
    }
    // If the key is missing, the default already in `description` stays, and it is validated like
    // a given value.
    description->defaultSection = ini.value("section", description->defaultSection).toString();
    ini.endGroup();
    const QString reason = badSectionReason(description->defaultSection);
    if (!reason.isEmpty())
        *error = QStringLiteral("[files] section: %1").arg(reason);
    return reason.isEmpty();
}

bool readSections(QSettings& ini, ReleaseDescription* description, QString* error)
{
    ini.beginGroup("sections");
    // allKeys also returns keys with slashes, such as "Contents/Resources", so a prefix can name a
    // nested directory.
    for (const QString& prefix : ini.allKeys()) {
        const QString section = ini.value(prefix).toString();
        QString reason = badSectionReason(section);
        // Both "SharedSupport" and anything below it are refused, while a name such as
        // "SharedSupportX" passes.
        if (prefix == QLatin1String("SharedSupport") || prefix.startsWith("SharedSupport/"))
            reason = QStringLiteral("files below SharedSupport/ are always in common_client");
        if (!reason.isEmpty())
            return *error = QStringLiteral("[sections] %1: %2").arg(prefix, reason), false;
        // The value was looked up by the raw key, but the map stores the UTF-8-decoded name, so it
        // matches real file paths.
        description->sectionByPrefix.insert(nameOf(prefix), section);
    }
    ini.endGroup();
    return true;
}

bool readUpdater(QSettings& ini, ReleaseDescription* description, QString* error)
{
    ini.beginGroup("updater");
    for (const QString& key : ini.childKeys()) {
        if (key != QLatin1String("paths"))
            return *error = QStringLiteral("unknown key [updater] %1").arg(key), false;
        // Empty parts are dropped, so "a::::b" gives two paths and an empty value gives none.
        description->updaterPaths = ini.value(key).toString().split("::", Qt::SkipEmptyParts);
    }
    ini.endGroup();
    return true;
}

bool readDeletions(QSettings& ini, ReleaseDescription* description, QString* error)
{
    ini.beginGroup("delete");
    for (const QString& path : ini.allKeys()) {
        const QString value = ini.value(path).toString();
        if (value != QLatin1String("1") && value != QLatin1String("2"))
            return *error = QStringLiteral("[delete] %1: the value is 1 (a file) or 2 (a "
                                           "directory and its contents)")
                                .arg(path),
                   false;
        if (!unsafeNameReason(path).isEmpty())
            return *error = QStringLiteral("[delete] %1: %2").arg(path, unsafeNameReason(path)),
                   false;
        // Stored as true for 2 (a directory) and false for 1 (a file); the writer turns this back
        // into 2 or 1.
        description->deletions.insert(nameOf(path), value == QLatin1String("2"));
    }
    ini.endGroup();
    return true;
}

bool readCommands(QSettings& ini, const QString& group, QMap<QString, QVariant>* commands,
                  QString* error)
{
    ini.beginGroup(group);
    for (const QString& command : ini.allKeys()) {
        const QVariant value = ini.value(command);
        const QStringList list = value.toStringList();
        // A value has one to three items, and the first must not be blank. "macos, --flag" is two
        // items, while a value with four commas is refused.
        if (list.isEmpty() || list.first().trimmed().isEmpty() || list.size() > 3)
            return *error = QStringLiteral("[%1] %2: the value is OS list[, arguments[, "
                                           "optional]]")
                                .arg(group, command),
                   false;
        // The original QVariant is kept, not the list, so the writer can put back a single string
        // or a list as it was given.
        commands->insert(nameOf(command), value);
    }
    ini.endGroup();
    return true;
}

} // namespace

// The longest matching prefix wins, and a path matches only itself or what lies below it. With
// "Contents" mapped to A and "Contents/Plugins" mapped to B, "Contents/Plugins/x" gets B,
// "Contents/y" gets A, and "ContentsX" gets the default.
QString ReleaseDescription::sectionFor(const QString& path) const
{
    QString best;
    QString section = defaultSection;
    for (auto it = sectionByPrefix.begin(); it != sectionByPrefix.end(); ++it) {
        const bool under = path == it.key() || path.startsWith(it.key() + '/');
        if (under && it.key().size() > best.size()) {
            best = it.key();
            section = it.value();
        }
    }
    return section;
}

QString badSectionReason(const QString& name)
{
    // These names are the manifest's special sections and the SharedSupport section, so no
    // ordinary file section may take them.
    static const QStringList reserved = {"delete", "preinstall", "postinstall", "common_client"};
    if (name.isEmpty() || reserved.contains(name))
        return QStringLiteral("'%1' cannot name a file section").arg(name);
    // A slash is refused so that a section stays a single directory level under the version
    // directory.
    if (name.contains('/') || !unsafeNameReason(name).isEmpty())
        return QStringLiteral("'%1' is not a plain directory name").arg(name);
    return QString();
}

bool readReleaseDescription(const QString& path, ReleaseDescription* description, QString* error)
{
    if (!QFileInfo(path).isReadable() || !QFileInfo(path).isFile())
        return *error = QStringLiteral("cannot read release description %1").arg(path), false;
    QSettings ini(path, QSettings::IniFormat);
    // People write the description in UTF-8, names included.
    ini.setIniCodec("UTF-8");
    if (ini.status() != QSettings::NoError)
        return *error = QStringLiteral("%1 is not a readable INI file").arg(path), false;
    static const QStringList known = {"files",  "sections",   "updater",
                                      "delete", "preinstall", "postinstall"};
    // An unknown group fails the read instead of being ignored, so a misspelt group name is
    // reported.
    for (const QString& group : ini.childGroups()) {
        if (!known.contains(group))
            return *error = QStringLiteral("%1: unknown group [%2]").arg(path, group), false;
    }
    // Keys outside every group land in the general part, which the description does not use.
    if (!ini.childKeys().isEmpty())
        return *error =
                   QStringLiteral("%1: key %2 outside a group").arg(path, ini.childKeys().first()),
               false;
    // Each part runs only if the ones before it succeeded, so `error` holds the first problem
    // found.
    return readFiles(ini, description, error) && readSections(ini, description, error) &&
           readUpdater(ini, description, error) && readDeletions(ini, description, error) &&
           readCommands(ini, "preinstall", &description->preInstall, error) &&
           readCommands(ini, "postinstall", &description->postInstall, error);
}

} // namespace release
