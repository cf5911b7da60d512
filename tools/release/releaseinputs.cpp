// Reads the build trees and checks the build command's inputs.
#include "releaseinputs.h"

#include <QDir>
#include <QFileInfo>

#include "commandline.h"
#include "parallel.h"

namespace release {
namespace {

bool parseOld(const QString& arg, int* version, QString* path)
{
    const int equals = arg.indexOf('=');
    *version = equals > 0 ? parseVersionNumber(arg.left(equals)) : 0;
    *path = arg.mid(equals + 1);
    return *version > 0 && !path->isEmpty();
}

bool readOldArgs(const ParsedArgs& args, ReleaseInputs* inputs, QString* error)
{
    for (const QString& arg : args.all("--old")) {
        BuildTree old;
        if (!parseOld(arg, &old.version, &old.tree.root))
            return *error = QStringLiteral("--old '%1' is not NUMBER=CONTENTS").arg(arg), false;
        if (old.version == inputs->version)
            return *error = QStringLiteral("--old %1 is the version being built").arg(arg), false;
        for (const BuildTree& other : inputs->oldBuilds) {
            if (other.version == old.version)
                return *error = QStringLiteral("--old %1 given twice").arg(old.version), false;
        }
        inputs->oldBuilds.append(old);
    }
    return true;
}

bool readCommandLine(const ParsedArgs& args, ReleaseInputs* inputs, QString* error)
{
    inputs->version = parseVersionNumber(args.value("--version"));
    if (inputs->version == 0)
        return *error = QStringLiteral("--version needs a positive number"), false;
    inputs->display = args.value("--display");
    if (inputs->display.isEmpty() || inputs->display != inputs->display.trimmed() ||
        inputs->display.contains(','))
        return *error = QStringLiteral("--display needs a text without commas or blanks at its "
                                       "ends"),
               false;
    inputs->keyPath = args.value("--key");
    inputs->serverDir = args.value("--out");
    inputs->newBuild.tree.root = args.value("--new");
    return readOldArgs(args, inputs, error);
}

// Hashes every file of every tree, all trees at once.
bool digestTrees(QVector<BuildTree*> trees, QString* error)
{
    struct Item {
        BuildTree* tree;
        const BundleFile* file;
    };
    QVector<Item> items;
    for (BuildTree* tree : trees) {
        for (const BundleFile& file : tree->tree.files)
            items.append({tree, &file});
    }
    QVector<FileDigest> digests(items.size());
    const bool ok = runParallel(
        "hashing", items.size(),
        [&](int i, QString* e) { return digestFile(items[i].file->absPath, &digests[i], e); },
        error);
    for (int i = 0; ok && i < items.size(); ++i)
        items[i].tree->digests.insert(items[i].file->path, digests[i]);
    return ok;
}

bool sameContents(const BuildTree& a, const BuildTree& b)
{
    return a.tree.filePaths == b.tree.filePaths && a.tree.dirs == b.tree.dirs && [&] {
        for (auto it = a.digests.begin(); it != a.digests.end(); ++it) {
            if (b.digests.value(it.key()).sha512 != it.value().sha512)
                return false;
        }
        return true;
    }();
}

bool scanTrees(const ParsedArgs& args, ReleaseInputs* inputs, QString* error)
{
    const bool skipLinks = args.flag("--skip-links");
    QVector<BuildTree*> trees = {&inputs->newBuild};
    for (BuildTree& old : inputs->oldBuilds)
        trees.append(&old);
    for (BuildTree* tree : trees) {
        if (!scanBundle(tree->tree.root, skipLinks, &tree->tree, error))
            return false;
    }
    if (inputs->newBuild.tree.files.isEmpty())
        return *error = QStringLiteral("%1 holds no files").arg(inputs->newBuild.tree.root), false;
    if (!digestTrees(trees, error))
        return false;
    for (const BuildTree& old : inputs->oldBuilds) {
        if (sameContents(old, inputs->newBuild))
            return *error =
                       QStringLiteral("--old %1 holds the same files as --new").arg(old.version),
                   false;
    }
    return true;
}

} // namespace

int parseVersionNumber(const QString& text)
{
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    const bool plain = !text.isEmpty() && text[0].isDigit();
    return ok && plain && number > 0 && number <= INT32_MAX ? int(number) : 0;
}

bool readReleaseInputs(const ParsedArgs& args, ReleaseInputs* inputs, QString* error, bool* usage)
{
    *usage = true;
    if (!readCommandLine(args, inputs, error))
        return false;
    *usage = false;
    const QString target = QDir(inputs->serverDir).filePath(QString::number(inputs->version));
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        return *error = QStringLiteral("%1 exists already; a published version is never "
                                       "replaced")
                            .arg(target),
               false;
    if (args.flag("--release") &&
        !readReleaseDescription(args.value("--release"), &inputs->description, error))
        return false;
    return scanTrees(args, inputs, error);
}

} // namespace release
