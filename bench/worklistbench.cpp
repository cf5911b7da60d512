// Times one work-list compilation of the manifest in TEMPDIR against the installation in
// INSTALLDIR, the way a client update runs it.
//   worklist_bench INSTALLDIR TEMPDIR
#include "configuration.h"
#include "makedownloadreplacelistfunc.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments();
    if (args.size() != 3 || args[1] == "--help" || args[1] == "-h") {
        out << "usage: worklist_bench INSTALLDIR TEMPDIR\n"
               "Compiles TEMPDIR/ov3_client_macosx.ini against INSTALLDIR and prints the time.\n";
        return args.size() == 2 ? 0 : 1;
    }
    Configuration config;
    config.m_ClientUpdate = 1;
    config.m_InstallDir = args[1] + "/";
    config.m_TempDir = args[2];
    WorkLists lists;
    MakeDownloadReplaceListFunc func(&config, &lists);
    QElapsedTimer timer;
    timer.start();
    const bool ok = func.run();
    const double seconds = timer.nsecsElapsed() / 1e9;
    out << "ok " << (ok ? "true" : "false") << " seconds " << seconds << " replacements "
        << lists.replacements.size() << " downloads " << lists.downloads.size() << "\n";
    return ok ? 0 : 1;
}
