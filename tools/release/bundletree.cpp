// Walks a bundle without following links and checks every name.
#include "bundletree.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>

namespace release {
namespace {

QString listed(QStringList names)
{
    names.sort();
    const int shown = 5;
    // The list is sorted before the first five are taken. With 8 names, it shows five and adds "
    // and 3 more".
    QString text = names.mid(0, shown).join(", ");
    if (names.size() > shown)
        text += QStringLiteral(" and %1 more").arg(names.size() - shown);
    return text;
}

// Files the walk could not take, by kind of problem.
struct Refusals {
    // Each list holds paths relative to the canonical root.
    QStringList links, special, unreadable, badNames;
};

void classify(const QFileInfo& info, const QString& path, BundleTree* tree, Refusals* refusals)
{
    // A bad name is recorded on top of whatever the kind checks below decide, so a path can be in
    // both files and badNames. report then refuses the whole tree.
    if (!unsafeNameReason(path).isEmpty())
        refusals->badNames.append(path);
    // isSymLink is tested first because QFileInfo's other tests follow the link; a link to a
    // directory would otherwise be taken as a directory.
    if (info.isSymLink()) {
        refusals->links.append(path);
    } else if (info.isDir()) {
        tree->dirs.insert(path);
        // A directory needs both read and execute permission to be listed and entered. It is
        // recorded in dirs either way.
        if (!info.isReadable() || !info.isExecutable())
            refusals->unreadable.append(path);
    } else if (!info.isFile()) {
        refusals->special.append(path);
    } else if (!info.isReadable()) {
        refusals->unreadable.append(path);
    } else {
        tree->files.append({path, info.absoluteFilePath(), info.size()});
        tree->filePaths.insert(path);
    }
}

bool report(const Refusals& refusals, bool skipLinks, const QString& root, QString* error)
{
    // Only one kind of problem is reported, in this priority: bad names, links (unless skipped),
    // special files, unreadable entries. The reason shown is that of the first bad name met in the
    // walk, which may not be the first name listed.
    if (!refusals.badNames.isEmpty())
        *error =
            QStringLiteral("names in %1 that a manifest cannot hold: %2 (%3)")
                .arg(root, listed(refusals.badNames), unsafeNameReason(refusals.badNames.first()));
    else if (!refusals.links.isEmpty() && !skipLinks)
        *error = QStringLiteral("symbolic links in %1: %2 (--skip-links leaves them out)")
                     .arg(root, listed(refusals.links));
    else if (!refusals.special.isEmpty())
        *error = QStringLiteral("special files in %1: %2").arg(root, listed(refusals.special));
    else if (!refusals.unreadable.isEmpty())
        *error = QStringLiteral("unreadable in %1: %2").arg(root, listed(refusals.unreadable));
    else
        return true;
    return false;
}

} // namespace

QString unsafeNameReason(const QString& path)
{
    // The checks run in this order, so a path with both "::" and a comma reports "::".
    if (path.contains(QLatin1String("::")))
        return QStringLiteral("contains \"::\"");
    if (path.contains(',') || path.contains('\\'))
        return QStringLiteral("contains a comma or a backslash");
    for (const QChar c : path) {
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("contains a control character");
    }
    for (const QString& part : path.split('/')) {
        // For example, in "a/ b" the part " b" differs from its trimmed form and is refused. A
        // blank inside a part, as in "a b", passes.
        if (part != part.trimmed())
            return QStringLiteral("a blank at the start or end of a name");
    }
    return QString();
}

bool scanBundle(const QString& root, bool skipLinks, BundleTree* tree, QString* error)
{
    const QFileInfo rootInfo(root);
    if (!rootInfo.isDir()) {
        *error = QStringLiteral("%1 is not a directory").arg(root);
        return false;
    }
    // A link to a build is fine; only links inside the bundle cannot be published.
    tree->root = rootInfo.canonicalFilePath();
    const QDir base(tree->root);
    Refusals refusals;
    // Hidden and System make dot-files and special files visible to the walk. Without
    // FollowSymlinks, the iterator does not descend through links to directories.
    QDirIterator it(tree->root,
                    QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // Paths are relative to the canonical root, so they come out the same whichever spelling
        // of root was given.
        classify(it.fileInfo(), base.relativeFilePath(it.filePath()), tree, &refusals);
    }
    // The files are sorted after the walk because QDirIterator gives no fixed order.
    std::sort(tree->files.begin(), tree->files.end(),
              [](const BundleFile& a, const BundleFile& b) { return a.path < b.path; });
    // Errors name root as it was given, not its canonical path.
    return report(refusals, skipLinks, root, error);
}

} // namespace release
