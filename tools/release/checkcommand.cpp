// Runs the release check and reports downloads for the installations given.
#include "checkcommand.h"

#include <QHash>
#include <QTextStream>

#include "bundletree.h"
#include "commandline.h"
#include "filedigest.h"
#include "installedreport.h"
#include "parallel.h"
#include "releasecheck.h"
#include "rsakey.h"
#include "summarytable.h"

namespace release {
namespace {

// Installed files by content: the sources the check applies patches to.
bool installedSources(const QStringList& roots, QHash<QString, QString>* sources, QString* error)
{
    for (const QString& root : roots) {
        BundleTree tree;
        // skipLinks is true: links in an installation are left out rather than refused.
        if (!scanBundle(root, true, &tree, error))
            return false;
        // The vector is sized up front, so each parallel task writes only its own slot i.
        QVector<FileDigest> digests(tree.files.size());
        if (!runParallel(
                "hashing " + root, tree.files.size(),
                [&](int i, QString* e) {
                    return digestFile(tree.files[i].absPath, &digests[i], e);
                },
                error))
            return false;
        // Digests are merged only after all of them have succeeded. Equal contents across roots
        // keep the path inserted last.
        for (int i = 0; i < tree.files.size(); ++i)
            sources->insert(digests[i].sha512, tree.files[i].absPath);
    }
    return true;
}

void printSummary(const QString& dir, const CheckSummary& summary)
{
    QTextStream out(stdout);
    out << dir << ": both signatures valid, " << summary.serverFiles << " files match "
        << summary.client.files.size() << " file lines and " << summary.client.patches.size()
        << " patch lines\n";
    out << "patches applied: " << summary.patchesApplied;
    // The unapplied count is printed only when it is nonzero, with the hint to give --installed.
    if (summary.patchesUnapplied)
        out << "; not applied for want of a source file: " << summary.patchesUnapplied
            << " (give --installed)";
    out << "\n";
}

bool reportInstalled(const CheckSummary& summary, const QString& root, QString* error)
{
    DownloadEstimate estimate;
    if (!estimateDownloads(summary.client, root, &estimate, error))
        return false;
    QTextStream out(stdout);
    out << "\ninstallation " << root << " downloads " << estimate.wholeFiles << " whole files and "
        << estimate.patches << " patches, " << groupedNumber(estimate.bytes) << " bytes\n";
    for (const QString& line : estimate.lines)
        out << "  " << line << "\n";
    return true;
}

} // namespace

int runCheck(const ParsedArgs& args, QString* error)
{
    const std::unique_ptr<RsaKey> key = RsaKey::load(args.value("--key"), error);
    QHash<QString, QString> sources;
    // With no --installed roots, sources stays empty and the check can apply no patch.
    if (!key || !installedSources(args.all("--installed"), &sources, error))
        return 1;
    const QString dir = args.positionals[0];
    CheckSummary summary;
    if (!checkRelease(dir, *key, sources, &summary, error))
        return 1;
    printSummary(dir, summary);
    for (const QString& root : args.all("--installed")) {
        // Each installation is estimated against the checked client manifest. The first failure
        // ends the command with status 1.
        if (!reportInstalled(summary, root, error))
            return 1;
    }
    return 0;
}

} // namespace release
