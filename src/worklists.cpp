// Install paths of work-list entries, and emptying the lists.
#include "worklists.h"

#include <QFileInfo>

QString ReplaceData::installPath(const QString &prefix) const
{
    // Example: section "common_client", name "a/c", prefix "p" gives "SharedSupport/a/pc"; for "c"
    // alone QFileInfo's path is ".", so the result is "SharedSupport/pc" without "./".
    QString path = installName.isEmpty() ? name : installName;
    if (!prefix.isEmpty()) {
        const QFileInfo info(path);
        const QString dir = info.path();
        path = prefix + info.fileName();
        if (dir != ".")
            path = dir + "/" + path;
    }
    if (section == "common_client")
        path = "SharedSupport/" + path;
    return path;
}

FileData FileData::whole() const
{
    // Only the whole-file fields are taken; an empty wholeName gives an empty name.
    return FileData{section, wholeName, wholeSha512, wholeSize};
}

FileData ReplaceData::whole() const
{
    return FileData{section, name, wholeSha512, wholeSize};
}

void WorkLists::clear()
{
    downloads.clear();
    replacements.clear();
    deletions.clear();
    preInstall.clear();
    postInstall.clear();
}
