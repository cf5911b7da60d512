// The updater's entry point: log, application, leftovers, translations, configuration, window.
#include "configuration.h"
#include "logfile.h"
#include "maintaskspecification.h"
#include "mainwindow.h"
#include "updatechecker.h"
#include "updateengine.h"
#include "updateversions.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <google/protobuf/stubs/common.h>

namespace
{

// Removes what older installations left in and around the updater directory.
void removeLeftovers(const QString& updater)
{
    UpdateEngine::removeQt4Files(updater);
    for (const char* sub : {"", "/old", "/imageformats", "/accessible", "/sqldrivers"})
        UpdateEngine::removeOldFiles(updater + sub);
    QDir().rmdir(updater + "/old");
    qDebug() << "Removing old files done";
}

// Loads and installs the updater's own translation and Qt's for the system locale; a missing
// file leaves the texts untranslated.
void installTranslations(const QString& updater, QTranslator& own, QTranslator& qt)
{
    const QString locale = QLocale::system().name();
    own.load(updater + "/translations/update_" + locale);
    qt.load(updater + "/translations/qt_" + locale);
    QCoreApplication::installTranslator(&own);
    QCoreApplication::installTranslator(&qt);
}

int runWindow(QApplication& app, Configuration& config)
{
    MainWindow window(&config);
    if (!config.parseCommandLineOptions()) {
        qWarning() << "Failed to parse command line options, aborting";
        return 1;
    }
    QTimer::singleShot(2000, &window, SLOT(onStartUpdate()));
    window.updateVersionLabel();
    window.show();
    window.delete_force_update_files();
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    registerUpdateVersionsMetaType();
    LogFile::instance();
    qInstallMessageHandler(messageHandler);
    QApplication app(argc, argv);

    const QString updater = updaterDir();
    qDebug() << "Orvane updater started";
    removeLeftovers(updater);
    QTranslator own, qt;
    installTranslations(updater, own, qt);
    UpdateChecker::registerAsVersionQuery();
    UpdateEngine::setRootTaskFactory(&MainTaskSpecification::create);

    Configuration config;
    const int result = runWindow(app, config);
    // Scripts that run the updater unattended learn from the log how each process ended.
    qDebug() << "Orvane updater exits with" << result;
    LogFile::instance().close();
    google::protobuf::ShutdownProtobufLibrary();
    return result;
}
