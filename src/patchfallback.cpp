// Patches that failed in a session, remembered in the session directory.
#include "patchfallback.h"

#include <QFile>
#include <QObject>

QString PatchFallback::pathIn(const QString &sessionDir)
{
    // Manifest keys hold neither "::" nor a backslash, so no download lands here.
    return sessionDir + "/ov3::failed\\patches";
}

bool PatchFallback::remember(const QString &sessionDir, const QString &patchName)
{
    if (isRemembered(sessionDir, patchName))
        return true;
    QFile file(pathIn(sessionDir));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const QByteArray line = patchName.toUtf8() + '\n';
    return file.write(line) == line.size() && file.flush();
}

QSet<QString> PatchFallback::remembered(const QString &sessionDir)
{
    QSet<QString> names;
    QFile file(pathIn(sessionDir));
    if (!file.open(QIODevice::ReadOnly))
        return names;
    // A line cut short by a crash at worst makes another file come whole: no harm done.
    for (const QByteArray &line : file.readAll().split('\n'))
        if (!line.isEmpty())
            names.insert(QString::fromUtf8(line));
    return names;
}

bool PatchFallback::isRemembered(const QString &sessionDir, const QString &patchName)
{
    return remembered(sessionDir).contains(patchName);
}

QString PatchFallback::message(const QString &wholeName)
{
    return QObject::tr("Patch for %1 failed, downloading the whole file").arg(wholeName);
}
