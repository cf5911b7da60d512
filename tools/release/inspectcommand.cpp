// Groups the manifest's lines by section and prints them in columns.
#include "inspectcommand.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include "commandline.h"
#include "enginecalls.h"
#include "manifestreader.h"
#include "summarytable.h"

namespace release {
namespace {

// A file counts as a container when its first four bytes equal the container signature; an
// unreadable file or one shorter than four bytes counts as plain.
bool isContainer(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(4) == QByteArray("\xE9\xAE\xA8\x3F", 4);
}

// Lists every patch whose section and target match the file, showing the first 16 hex digits of
// its source hash and its size, and adds their sizes to `*bytes`. A two-field file never gets
// patches.
QString patchesOf(const Manifest& manifest, const ManifestFile& file, qint64* bytes)
{
    QStringList sources;
    for (const ManifestPatch& patch : manifest.patches) {
        if (patch.section == file.section && patch.target == file.name && !file.twoFields) {
            sources.append(QStringLiteral("%1 (%2)").arg(patch.source.sha512.left(16),
                                                         groupedNumber(patch.patch.size)));
            *bytes += patch.patch.size;
        }
    }
    return sources.isEmpty() ? QString() : QStringLiteral("  patches from ") + sources.join(", ");
}

// Lines are buffered because the section header, printed first, needs the totals. The installed
// size is clamped at 0, since an unknown size is -1. Two-field entries show their key and their
// server size in both size columns.
void printSection(QTextStream& out, const Manifest& manifest, const QString& section)
{
    QString lines;
    int files = 0;
    qint64 installed = 0, server = 0, patchBytes = 0;
    for (const ManifestFile& file : manifest.files) {
        if (file.section != section)
            continue;
        ++files;
        installed += qMax<qint64>(file.installed.size, 0);
        server += file.server.size;
        const QString name = file.twoFields ? file.key : file.name;
        lines +=
            QStringLiteral("  %1 %2 -> %3%4\n")
                .arg(name, -44)
                .arg(groupedNumber(file.twoFields ? file.server.size : file.installed.size), 12)
                .arg(groupedNumber(file.server.size), 12)
                .arg(patchesOf(manifest, file, &patchBytes));
    }
    out << "[" << section << "] " << files << " files, " << groupedNumber(installed)
        << " bytes installed, " << groupedNumber(server) << " bytes on the server, "
        << groupedNumber(patchBytes) << " bytes of patches\n"
        << lines;
}

// Prints deletions, then preinstall and postinstall commands, each with a header only when
// non-empty. A deletion value of 2 marks a directory removed with its contents.
void printOthers(QTextStream& out, const Manifest& manifest)
{
    if (!manifest.deletions.isEmpty())
        out << "[delete] " << manifest.deletions.size() << " paths\n";
    for (auto it = manifest.deletions.begin(); it != manifest.deletions.end(); ++it)
        out << "  " << it.key() << (it.value() == 2 ? "  (directory and contents)" : "") << "\n";
    const QMap<QString, QStringList>* commands[] = {&manifest.preInstall, &manifest.postInstall};
    const char* names[] = {"preinstall", "postinstall"};
    for (int i = 0; i < 2; ++i) {
        if (!commands[i]->isEmpty())
            out << "[" << names[i] << "] " << commands[i]->size() << " commands\n";
        for (auto it = commands[i]->begin(); it != commands[i]->end(); ++it)
            out << "  " << it.key() << "  os " << it.value().value(0) << "  arguments "
                << it.value().value(1) << (it.value().value(2) == "optional" ? "  optional" : "")
                << "\n";
    }
}

} // namespace

// The scratch directory is created up front and removed on return, along with any unpacked
// manifest.
int runInspect(const ParsedArgs& args, QString* error)
{
    QString path = args.positionals[0];
    QTemporaryDir scratch;
    if (!QFile::exists(path))
        return *error = QStringLiteral("no such file: %1").arg(path), 1;
    if (isContainer(path)) {
        const QString plain = scratch.filePath("manifest.ini");
        if (!scratch.isValid() || !unpackFile(path, plain, error))
            return 1;
        path = plain;
    }
    Manifest manifest;
    QStringList problems;
    // Problems the reader finds are collected, not fatal: the summary is still printed and they
    // come last, and the command returns 0 even when there are some.
    readManifest(path, &manifest, &problems);
    QTextStream out(stdout);
    out << args.positionals[0] << ": version " << manifest.version << " (" << manifest.display
        << ")\n";
    // Sections are printed in the order each first appears among the manifest's files.
    QStringList sections;
    for (const ManifestFile& file : manifest.files) {
        if (!sections.contains(file.section))
            sections.append(file.section);
    }
    for (const QString& section : sections)
        printSection(out, manifest, section);
    printOthers(out, manifest);
    for (const QString& problem : problems)
        out << "problem: " << problem << "\n";
    return 0;
}

} // namespace release
