// Configuration of one update session from the command line, update.ini and the version service.
#include "configuration.h"

#include "messageboxes.h"
#include "versionquery.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStandardPaths>
#include <QWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Both channels without an own URL are served from here.
const char* const defaultBaseUrl = "http://updates.orvane.example/updater-images/client/";
// The argument file is looked for in the system temporary directory, and only when the command
// line has no argument beyond the program name.
const char* const argsFileName = "ov3clientupdateargs";

// Function-local static holding the chosen channel's base URL: getUpdateChannel or selectChannel
// set it, and updateBaseUrl reads it. It is shared by every Configuration in the process and stays
// empty until a channel is chosen.
QString& baseUrl()
{
    static QString url;
    return url;
}

// Opens the argument file only if it is a regular file of our own user: in a temporary
// directory shared by all users anybody could have left one there to steer our update.
bool openOwnArgsFile(QFile& file)
{
    const QByteArray path = QFile::encodeName(QDir::tempPath() + "/" + argsFileName);
    // O_NOFOLLOW makes the open fail on a symbolic link, so a link under the expected name cannot
    // send the read to some other file.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // The checks run on the opened descriptor, not on the path, so the file that passes them is
    // the one that is read, even if the name is swapped in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return false;
    }
    // AutoCloseHandle hands the descriptor to QFile, which closes it when the file is closed or
    // destroyed; on the failure paths above it is closed by hand.
    return file.open(fd, QIODevice::ReadOnly | QIODevice::Text, QFileDevice::AutoCloseHandle);
}

// Only a QApplication has widgets, so under a bare QCoreApplication this gives null and message
// boxes get no parent. The window is found by the object name "MainWindow".
QWidget* mainWindowOrNull()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("MainWindow"))
            return widget;
    }
    return nullptr;
}

} // namespace

QString updaterDir()
{
    // Three directories above the executable's own directory, ending in a separator so that
    // callers can append names directly.
    return QCoreApplication::applicationDirPath() + "/../../../";
}

QString productName(int client)
{
    // Any non-zero client gives "client_macosx"; zero gives "update_macosx".
    return QString(client ? "client" : "update") + "_macosx";
}

QString configDir()
{
    // OV3_CONFIG_DIR overrides the default data location. Either way the result ends in a
    // separator, so "update.ini" can be appended to it.
    QString dir = QProcessEnvironment::systemEnvironment().value("OV3_CONFIG_DIR");
    if (dir.isEmpty())
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Orvane 3/";
    if (!dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    return dir;
}

// Builds a list shaped like QCoreApplication::arguments(): the text up to the first NUL, one entry
// per non-empty line, and an empty first entry in the program name's place. E.g.
// "--nouser\nclient_macosx\n57\n" gives {"", "--nouser", "client_macosx", "57"}. A missing or
// refused file gives an empty list.
QStringList readArgsFile()
{
    QFile file;
    if (!openOwnArgsFile(file))
        return QStringList();
    QByteArray data = file.readAll();
    const int zero = data.indexOf('\0');
    if (zero >= 0)
        data.truncate(zero);
    QStringList args = QString::fromLatin1(data).split('\n', Qt::SkipEmptyParts);
    args.prepend(QString());
    return args;
}

QString updateBaseUrl()
{
    return baseUrl();
}

Configuration::Configuration(QObject* parent) : QObject(parent)
{
    registerUpdateVersionsMetaType();
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(QStringList args)
{
    qDebug() << "parseCommandLineOptions" << args;
    if (args.size() <= 1)
        args = readArgsFile();
    // Set before getUpdateChannel and getDefaultParameters, because the latter derives the default
    // client type from it.
    const bool clientUpdate = args.size() >= 2 && args[1] == "--clientupdate";
    m_ClientUpdate = clientUpdate ? 1 : 0;
    // Runs before the version arguments are parsed, so an alpha revision from update.ini is
    // already in m_Version, and parseVersion keeps it over the command line's value.
    getUpdateChannel();

    // With a leading "--clientupdate" or "--nouser", TYPE and VERSION follow, and an optional
    // fifth argument sets the version string, where "#" skips it. Exactly two plain arguments
    // (TYPE VERSION) make the configuration ready at once, with no defaults and no query. E.g.
    // {prog, "--nouser", "client_macosx", "57", "#"} sets version 57 and keeps m_VersionString.
    if (args.size() >= 2 && (clientUpdate || args[1] == "--nouser")) {
        qDebug() << "CLIENTUPDATE" << clientUpdate;
        if (args.size() >= 4 && !parseTypeAndVersion(args, 2))
            return false;
        if (args.size() >= 5 && args[4] != "#")
            m_VersionString = args[4];
    } else if (args.size() == 3) {
        if (!parseTypeAndVersion(args, 1))
            return false;
        m_Ready = true;
        return true;
    } else {
        qDebug() << "Empty cmdline params";
    }
    getDefaultParameters();
    // Without a known version a query is under way; its answer completes the configuration.
    m_Ready = m_Version != 0;
    return true;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    // The configuration directory is searched first, then updaterDir's directory; when neither has
    // the file, the stable channel, version 0 and the default URL apply.
    QString path = configDir() + "update.ini";
    bool found = QFile::exists(path);
    qDebug() << "Update ini check #1 in CONFIG" << path << found;
    if (found) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        QDir dir(QCoreApplication::applicationDirPath());
        dir.cdUp();
        dir.cdUp();
        dir.cdUp();
        path = dir.path() + "/update.ini";
        found = QFile::exists(path);
        qDebug() << "Update ini check #2 in INSTALL" << path << found;
        if (!found) {
            m_Channel = 0;
            m_Version = 0;
            baseUrl() = defaultBaseUrl;
            qDebug() << "No update.ini found, using stable channel, URL =" << baseUrl();
            return;
        }
        qDebug() << "Found INSTALL/update.ini";
    }
    selectChannel(path);
}

// A non-empty "alpha" key selects channel 2 with its own URL and the version from "alphaRevno" (0
// when absent). Otherwise "beta" or "Beta" selects 1, or else 0; both use the default URL and
// reset the version to 0, so the server gets queried.
void Configuration::selectChannel(const QString& iniPath)
{
    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup("Channel");
    const QString alpha = settings.value("alpha").toString();
    bool beta = settings.value("beta", false).toBool();
    if (!beta)
        beta = settings.value("Beta", false).toBool();

    if (!alpha.isEmpty()) {
        m_Channel = 2;
        m_Version = settings.value("alphaRevno", 0).toInt();
        baseUrl() = alpha.endsWith('/') ? alpha : alpha + "/";
        qDebug() << "Alpha channel detected, URL =" << baseUrl();
        return;
    }
    m_Channel = beta ? 1 : 0;
    m_Version = 0;
    baseUrl() = defaultBaseUrl;
    qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << baseUrl();
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_ClientType;
    // Only when no argument gave a type, which makes the product name follow --clientupdate.
    if (m_ClientType.isEmpty())
        m_ClientType = productName(m_ClientUpdate);
    qDebug() << "clientType" << m_ClientType;
    // With the version still 0, a query is started; its answer arrives in on_updateAvailable,
    // which finishes the configuration.
    if (m_Version != 0)
        return true;

    VersionQuery* query = VersionQuery::create(this);
    connect(query, &VersionQuery::update_available, this, &Configuration::on_updateAvailable);
    query->start();
    return true;
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    // An empty answer counts as a failed query: the user is told, and the application quits.
    if (versions.isEmpty()) {
        MessageBoxes::critical(mainWindowOrNull(), QObject::tr("Error"),
                               QObject::tr("Failed to query latest client\nversion from update "
                                           "server."),
                               QMessageBox::Abort);
        QCoreApplication::quit();
        return;
    }
    static const char* const channelKeys[] = {"stable", "beta", "alpha"};
    // A channel outside 0..2 falls back to "stable"; e.g. channel 1 reads versions["beta"]. The
    // pair holds the numeric version, then the version string.
    const QString key = (m_Channel >= 0 && m_Channel <= 2) ? channelKeys[m_Channel] : "stable";
    const QPair<QString, QString> entry = versions.value(key);
    qDebug() << "Received version from remote server:" << entry;

    // A missing key gives an empty pair and ends up here.
    if (entry.first.isEmpty()) {
        emit fatalError(QObject::tr("Update server returned no version"));
    } else if (parseVersion(entry.first,
                            QObject::tr("Update server returned invalid version nr (%1)"))) {
        m_VersionString = entry.second;
        m_Ready = true;
        emit ready();
    }
}

// index names the type argument and index+1 the version; either one missing is a fatal error.
bool Configuration::parseTypeAndVersion(const QStringList& args, int index)
{
    if (index < 0 || index >= args.size()) {
        emit fatalError("No client type specified");
        return false;
    }
    m_ClientType = args[index];
    if (index + 1 >= args.size()) {
        emit fatalError("No client version specified");
        return false;
    }
    return parseVersion(args[index + 1], QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::parseVersion(const QString& text, const QString& errorFormat)
{
    // The alpha channel's revision number wins over every other source.
    if (m_Version != 0)
        return true;
    bool ok = false;
    // Decimal only: "57" gives 57, while "5.7" or "" fail, and m_Version is put back to 0 so the
    // configuration stays without a version.
    m_Version = text.toInt(&ok, 10);
    if (ok)
        return true;
    m_Version = 0;
    emit fatalError(errorFormat.arg(text));
    return false;
}

bool Configuration::initalizeStart(const QString& tempDir, const QString& installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    if (!tempDir.isEmpty())
        m_TempDir = tempDir;
    else if (!createTempDir())
        return false;
    // An empty installDir means the directory one above updaterDir().
    m_InstallDir = installDir.isEmpty() ? updaterDir() + "../" : installDir;
    return true;
}

bool Configuration::createTempDir()
{
    QString base = QDir::tempPath();
    if (base.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError("Unable to get temp directory.");
        return false;
    }
    if (!base.endsWith('/'))
        base += '/';
    base += "orvane_temp_";
    // Tries orvane_temp_0 through orvane_temp_999 and takes the first one that mkdir creates.
    for (int n = 0; n < 1000; ++n) {
        const QString candidate = base + QString::number(n);
        // mkdir, not mkpath: a name that exists already, whoever made it and whatever it is,
        // is not ours to use; the mode keeps other users out of the session's files.
        if (::mkdir(QFile::encodeName(candidate).constData(), 0700) == 0) {
            m_TempDir = candidate;
            return true;
        }
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError("Unable to create temp directory.");
    return false;
}

void Configuration::readNetworkSettings()
{
    // This is the same directory as the second update.ini location that getUpdateChannel checks.
    QSettings settings(QDir(updaterDir()).absoluteFilePath("update.ini"), QSettings::IniFormat);
    settings.beginGroup("update");
    m_Proxy = settings.value("proxy").toString();
    m_Streams = settings.value("streams", 6).toInt();
    // A missing, non-numeric or non-positive value gives 6, because toInt returns 0 when it fails.
    if (m_Streams < 1)
        m_Streams = 6;
}
