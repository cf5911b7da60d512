// Fuzzes the work-list compiler: arbitrary manifest bytes against a small installation. Whatever
// the manifest says, the compilation ends, and every path it hands on stays inside its directory.
#include "configuration.h"
#include "makedownloadreplacelistfunc.h"
#include "manifestline.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

QTemporaryDir *g_Root = nullptr;

void require(bool condition)
{
    if (!condition)
        abort();
}

void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    require(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// Paths the compilation may hand to later steps, joined to the temporary or installation dir.
void checkLists(const WorkLists &lists)
{
    for (const FileData &d : lists.downloads)
        require(manifestline::isSafeRelativePath(d.name) && manifestline::isSafeRelativePath(d.section));
    for (const ReplaceData &r : lists.replacements) {
        require(manifestline::isSafeRelativePath(r.installPath()));
        require(r.patchName.isEmpty() || manifestline::isSafeRelativePath(r.patchName));
    }
    for (const DeleteData &d : lists.deletions)
        require(manifestline::isSafeRelativePath(d.path));
}

// Made on first use: the corpus replay calls no initialisation hook.
void setUpOnce()
{
    if (g_Root)
        return;
    static int argc = 1;
    static char name[] = "fuzz_worklist";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    // The compiler's debug lines would cost more than the compilation itself.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // Static, so that the directory goes when the process ends.
    static QTemporaryDir root;
    g_Root = &root;
    const QString install = g_Root->filePath("Contents/");
    writeFile(install + "bin/x", "installed x");
    writeFile(install + "SharedSupport/update.app/Contents/MacOS/update", "installed updater");
    writeFile(install + "a b/ä", "non-ASCII name");
    QDir().mkpath(g_Root->filePath("temp"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte chooses the step (updater mode also copies unchanged files into temp); the
    // rest is the manifest.
    if (size == 0)
        return 0;
    setUpOnce();
    const int clientUpdate = data[0] & 1;
    Configuration config;
    config.m_ClientUpdate = clientUpdate;
    config.m_TempDir = g_Root->filePath("temp");
    config.m_InstallDir = g_Root->filePath("Contents/");
    const QString manifest = config.m_TempDir +
                             (clientUpdate ? "/ov3_client_macosx.ini" : "/update_macosx.ini");
    writeFile(manifest, QByteArray(reinterpret_cast<const char *>(data) + 1, int(size - 1)));
    WorkLists lists;
    MakeDownloadReplaceListFunc func(&config, &lists);
    if (func.run())
        checkLists(lists);
    // Copies of unchanged files go below temp only; nothing appears beside the two directories.
    require(QDir(g_Root->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size() == 2);
    return 0;
}
