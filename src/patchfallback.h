// Patches that failed in a session: fetching their whole files instead, and remembering that in
// the session directory so that a continued session does not try them again.
#pragma once

#include <QSet>
#include <QString>

class PatchFallback
{
public:
    // The record's place in a session directory; no download can have this name.
    static QString pathIn(const QString &sessionDir);

    // Records that the patch named patchName (its manifest key) failed; false when the record
    // could not be written (the session then still falls back, it only forgets it on a restart).
    static bool remember(const QString &sessionDir, const QString &patchName);
    // The patches recorded as failed; none when there is no record or it cannot be read.
    static QSet<QString> remembered(const QString &sessionDir);
    static bool isRemembered(const QString &sessionDir, const QString &patchName);

    // The text shown when the patch for the whole file wholeName is given up (translated).
    static QString message(const QString &wholeName);
};
