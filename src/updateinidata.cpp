// The session record (group "current") of update.ini.
#include "updateinidata.h"

#include "configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace
{

// Only the four keys of group "current" are written; other groups in the file stay. The status is
// read after sync, so failures to write show up. resultLabel only tags the debug line.
bool writeRecord(const QString& path, int version, const QString& dir, const QString& ov3dir,
                 const QString& type, const char* resultLabel)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup("current");
    settings.setValue("version", version);
    settings.setValue("dir", dir);
    settings.setValue("ov3dir", ov3dir);
    settings.setValue("type", type);
    settings.endGroup();
    settings.sync();
    qDebug() << resultLabel << int(settings.status());
    return settings.status() == QSettings::NoError;
}

// Copies the groups the user set (network settings, channel selection) from one file to another.
void copySettingsGroups(const QString& from, QSettings& to)
{
    // Only keys under update/ and Channel/ are copied, under the same names; the "current" group
    // is never copied.
    const QSettings source(from, QSettings::IniFormat);
    for (const QString& key : source.allKeys()) {
        if (key.startsWith("update/") || key.startsWith("Channel/"))
            to.setValue(key, source.value(key));
    }
}

} // namespace

QString UpdateIniData::iniPath()
{
    return QDir(updaterDir()).absoluteFilePath("update.ini");
}

bool UpdateIniData::get(int* version, QString* type, QString* dir, QString* ov3dir)
{
    const QString path = iniPath();
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup("current");
    bool versionOk = false;
    const int readVersion = settings.value("version").toInt(&versionOk);
    const QString readDir = settings.value("dir").toString();
    const QString readOv3Dir = settings.value("ov3dir").toString();
    const QString readType = settings.value("type").toString();
    qDebug() << "get" << path << readVersion << readDir << readOv3Dir << readType;

    // Nothing is returned unless version is an integer, type and dir are non-empty and dir exists.
    // Then every non-null pointer is filled; ov3dir may be empty.
    if (!versionOk || readType.isEmpty() || readDir.isEmpty() || !QFileInfo::exists(readDir))
        return false;
    if (version)
        *version = readVersion;
    if (type)
        *type = readType;
    if (dir)
        *dir = readDir;
    if (ov3dir)
        *ov3dir = readOv3Dir;
    return true;
}

bool UpdateIniData::modify(int version, const QString& dir, const QString& ov3dir,
                           const QString& type)
{
    const QString path = iniPath();
    qDebug() << "modify" << path << version << dir << ov3dir << type;
    return writeRecord(path, version, dir, ov3dir, type, "UpdateiniData::modify write result");
}

bool UpdateIniData::modifyTempIni(const QString& dirPath)
{
    qDebug() << "modifyTempIni" << dirPath + "/update.ini";
    int version = 0;
    QString type, dir, ov3dir;
    // The temporary record repeats the main record's version and directories, with the type
    // replaced by productName(1).
    if (!get(&version, &type, &dir, &ov3dir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    const QString tempIni = dirPath + "/" + "update.ini";
    {
        // Step two must use the channel, base URL and proxy that step one used.
        QSettings settings(tempIni, QSettings::IniFormat);
        // This QSettings is destroyed at the end of its block, which writes the copied keys before
        // writeRecord opens the same file again.
        copySettingsGroups(iniPath(), settings);
    }
    return writeRecord(tempIni, version, dir, ov3dir, productName(1),
                       "UpdateiniData::modifyTempIni write result");
}

bool UpdateIniData::removeRecord()
{
    const QString path = iniPath();
    bool emptied = false;
    bool written = false;
    {
        QSettings settings(path, QSettings::IniFormat);
        // Only the "current" group goes; the user's settings stay in the file.
        settings.remove("current");
        settings.sync();
        emptied = settings.allKeys().isEmpty();
        written = settings.status() == QSettings::NoError;
        qDebug() << "removeRecord" << path << int(settings.status()) << emptied;
    }
    // When nothing else is left, the file is deleted. Success means it is gone, or it was never
    // there.
    if (emptied)
        return !QFileInfo::exists(path) || QFile::remove(path);
    return written;
}
