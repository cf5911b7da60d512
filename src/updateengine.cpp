// The session engine: session record, root task, progress poll and clean-up.
#include "updateengine.h"

#include "configuration.h"
#include "crypto.h"
#include "filereplacelisttaskspecification.h"
#include "rollbackjournalfile.h"
#include "taskspecification.h"
#include "updateinidata.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <exception>
#include <unistd.h>

namespace
{

// A function-local static, so every call returns the same factory object; setRootTaskFactory
// assigns through this reference. It starts empty, which sends startUpdate into its no-task branch
// until a factory is set.
UpdateEngine::RootTaskFactory& rootTaskFactory()
{
    static UpdateEngine::RootTaskFactory factory;
    return factory;
}

// Removes dir itself once it is empty, by its name in the parent, as a session always did.
bool removeEmptiedDir(const QString& dir)
{
    // cdUp moves to the parent, then rmdir removes the child by name; rmdir fails unless the
    // directory is empty. For example, dir "/tmp/orvane_temp_7" gives parent "/tmp" and name
    // "orvane_temp_7".
    QDir parent(dir);
    const QString name = QFileInfo(dir).fileName();
    return parent.cdUp() && parent.rmdir(name);
}

} // namespace

UpdateEngine::UpdateEngine(Configuration* config, QObject* parent)
    : QObject(parent)
    , m_Config(config)
    , m_Timer(new QTimer(this))
    , m_Network(new QNetworkAccessManager(this))
{
    // Configuration messages are forwarded, so its reports reach whoever listens to the engine.
    connect(m_Config, &Configuration::message, this, &UpdateEngine::message);
    m_Timer->setInterval(1000);
    connect(m_Timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    // applyProxySetting reads m_Proxy, so the network settings must be read first.
    m_Config->readNetworkSettings();
    applyProxySetting();
}

void UpdateEngine::applyProxySetting()
{
    const QString setting = m_Config->m_Proxy;
    if (setting.isEmpty()) {
        m_Network->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    // A setting with a host and no port gets port 3128, and one with a port keeps that port.
    const QUrl url(setting, QUrl::TolerantMode);
    // "host:3128" parses as a scheme and a path: without a host there is no proxy to use.
    if (url.isValid() && !url.host().isEmpty()) {
        m_Network->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), url.port(3128)));
        return;
    }
    // Remembered so that initialize returns false without reporting the same setting a second
    // time.
    m_ProxyInvalid = true;
    const QString text = QString("'%1' is an invalid proxy specification").arg(setting);
    // Queued: the window connects to us only after the constructor has returned.
    QMetaObject::invokeMethod(this, [this, text] { emit fatalError(text); }, Qt::QueuedConnection);
}

bool UpdateEngine::initialize()
{
    // Q_ASSERT_X is compiled out of release builds, so there the state is not checked.
    Q_ASSERT_X(m_State == PRE_INIT, "initialize", "m_State == PRE_INIT");
    if (m_ProxyInvalid)
        return false; // already reported as a fatal error
    try {
        // Any std::exception from initCrypto ends initialisation as a fatal error carrying the
        // exception's text.
        initCrypto();
    } catch (const std::exception& e) {
        emit fatalError(QString::fromLocal8Bit(e.what()));
        return false;
    }

    QString tempDir, installDir;
    // The order matters: the recorded session's directories, or empty strings, go into
    // initalizeStart. Then settleAbandonedSessions reads the directories the configuration settled
    // on, and only after that is the new record written.
    takeOverRecordedSession(&tempDir, &installDir);
    if (!m_Config->initalizeStart(tempDir, installDir))
        return false;
    settleAbandonedSessions();

    qDebug() << "initialize" << "modifying update.ini" << m_Config->m_ClientUpdate;
    if (!UpdateIniData::modify(m_Config->m_Version, m_Config->m_TempDir, m_Config->m_InstallDir,
                               m_Config->m_ClientType)) {
        qDebug() << "Failed to write to update.ini";
        emit error("Failed to write update.ini. The updater does not seem to have the required "
                   "write permissions.");
        return false;
    }
    m_State = POST_INIT;
    return true;
}

void UpdateEngine::takeOverRecordedSession(QString* tempDir, QString* installDir)
{
    int version = 0;
    // When no usable record exists, get leaves both strings untouched, and the caller's empty
    // strings go on unchanged.
    if (!UpdateIniData::get(&version, nullptr, tempDir, installDir))
        return;
    // This check comes before any deletion, so a record naming some other directory can never get
    // that directory emptied.
    if (!isSessionTempDir(*tempDir)) {
        // The record is ours, but whoever could change it must not make us empty their directory.
        qDebug() << "Ignoring session record, not a temporary directory of ours:" << *tempDir;
        emit message(QString("Ignoring the recorded session: %1 is not a temporary directory of "
                             "this updater").arg(*tempDir));
        tempDir->clear();
        installDir->clear();
        return;
    }
    qDebug() << "Current version =" << version << "/ new version =" << m_Config->m_Version;
    // Same target version: the directories stay filled in, and the session continues in them.
    if (version == m_Config->m_Version) {
        qDebug() << "Continuing previous session";
        emit message(QString("Previous update session for v. %1 found").arg(version));
        return;
    }
    qDebug() << "Cleaning up previous session";
    emit message(QString("Cleanup previous session (v. %1, %2) files...").arg(version).arg(*tempDir));
    // Its journal is the only way back for files it had replaced when it was interrupted.
    settleSession(*tempDir);
    removeDirContents(*tempDir);
    // "Ok" is shown only when the directory itself is gone, not merely emptied.
    emit message(removeEmptiedDir(*tempDir) ? "Ok" : "Failed to remove directory");
    tempDir->clear();
    installDir->clear();
    UpdateIniData::removeRecord();
}

void UpdateEngine::settleAbandonedSessions()
{
    // Both paths are made canonical, so a different spelling of the same directory still matches
    // the current session and the installation.
    const QString installation = QDir(m_Config->m_InstallDir).canonicalPath();
    const QString current = QDir(m_Config->m_TempDir).canonicalPath();
    const QDir tempRoot(QDir::tempPath());
    // NoSymLinks keeps linked directories out. Each candidate is also skipped when it is the
    // current session, is not one of ours, or holds no journal.
    for (const QString& name : tempRoot.entryList({"orvane_temp_*"}, QDir::Dirs | QDir::NoSymLinks)) {
        const QString dir = tempRoot.filePath(name);
        if (QDir(dir).canonicalPath() == current || !isSessionTempDir(dir)
            || !QFileInfo::exists(RollbackJournalFile::pathIn(dir)))
            continue;
        // Each candidate's own record names the installation it worked on. Only sessions whose
        // recorded directory resolves to this installation are settled.
        const QSettings record(dir + "/SharedSupport/update.ini", QSettings::IniFormat);
        const QString recorded = record.value("current/ov3dir").toString();
        if (!recorded.isEmpty() && QDir(recorded).canonicalPath() == installation)
            settleSession(dir);
    }
}

void UpdateEngine::settleSession(const QString& dir)
{
    const QString journal = RollbackJournalFile::pathIn(dir);
    if (!QFileInfo::exists(journal))
        return;
    // A journal still in use belongs to a running update, so its files are left as they are.
    if (RollbackJournalFile::inUse(journal)) {
        emit message(QString("An update still works in %1; its files are left alone").arg(dir));
        return;
    }
    qDebug() << "Settling the interrupted file updates of" << dir;
    emit message(QString("Undoing the file updates of the interrupted update in %1").arg(dir));
    // A failed undo is only reported; initialisation goes on.
    if (!FileReplaceListTaskSpecification::settleInterrupted(dir, this))
        emit message(QString("Could not undo all file updates of the interrupted update in %1").arg(dir));
}

bool UpdateEngine::startUpdate()
{
    qDebug() << "Starting update";
    Q_ASSERT_X(m_State == POST_INIT, "startUpdate", "m_State == POST_INIT");
    const RootTaskFactory& factory = rootTaskFactory();
    // An empty std::function converts to false, so no task is built.
    m_MainTask = factory ? factory(m_Network, m_Config, this) : nullptr;
    // RUNNING is set before the null check so that the queued onTaskCanceled passes its state
    // check and still emits updateCanceled.
    m_State = RUNNING;
    if (!m_MainTask) {
        // Never pretend success: without its tasks the session fails like a failed task would.
        emit error("This updater was built without its update tasks.");
        // Queued, so the caller sees false returned before updateCanceled arrives.
        QMetaObject::invokeMethod(this, &UpdateEngine::onTaskCanceled, Qt::QueuedConnection);
        return false;
    }
    // Connected before execute, so signals the task emits during execute itself are not lost.
    connect(m_MainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_MainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_MainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_MainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(m_MainTask, &TaskSpecification::message, this, &UpdateEngine::message);
    m_Timer->start(1000);
    m_MainTask->execute();
    return true;
}

bool UpdateEngine::isSessionActive() const
{
    return m_State == POST_INIT || m_State == RUNNING;
}

void UpdateEngine::cancelUpdate()
{
    if (m_State == RUNNING && m_MainTask)
        m_MainTask->cancel();
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING || !m_MainTask)
        return;
    // Once a second the root task's figures are read and passed on; the task fills in all four
    // values.
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    m_MainTask->getDownloadProgress(done, total, speed, downloading);
    emit downloadProgress(done, total, speed, downloading);
}

void UpdateEngine::onTaskFinished()
{
    // Guards against a second finish, or a finish that arrives after a cancel.
    if (m_State != RUNNING)
        return;
    m_Timer->stop();
    // Cleanup runs before FINISHED and updateFinished, so listeners see the temporary files
    // already removed.
    cleanup();
    m_State = FINISHED;
    emit message("Update successfully finished");
    releaseMainTask();
    // All-zero figures reset the download display.
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    if (m_State != RUNNING)
        return;
    m_Timer->stop();
    m_State = CANCELED;
    // The abort message appears only when the task itself ended as cancelled. The no-task path and
    // any other ending emit updateCanceled without it.
    if (m_MainTask && m_MainTask->taskState() == TaskSpecification::TASK_CANCELED)
        emit message("User aborted update");
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::resetAfterCancel()
{
    Q_ASSERT_X(m_State == CANCELED, "resetAfterCancel", "m_State==CANCELED");
    m_State = PRE_INIT;
    // releaseMainTask returns at once when onTaskCanceled already released the task.
    releaseMainTask();
}

void UpdateEngine::releaseMainTask()
{
    if (!m_MainTask)
        return;
    // Disconnected first, so signals the task sends before deleteLater takes effect no longer
    // reach these slots.
    disconnect(m_MainTask, nullptr, this, nullptr);
    // deleteLater rather than delete, because this can run inside one of the task's own signal
    // emissions.
    m_MainTask->deleteLater();
    m_MainTask = nullptr;
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    // When m_ClientUpdate is 0, only the record is removed; the temporary directory stays.
    if (m_Config->m_ClientUpdate == 0) {
        // Only the session record goes: the user's network settings and channel stay.
        UpdateIniData::removeRecord();
        qDebug() << "Deleted local update.ini" << UpdateIniData::iniPath();
        emit message("Removed temporary update.ini");
        return;
    }
    qDebug() << "Removing temporary files";
    emit message("Remove temporary files...");
    QString dir;
    // The directory is read from the record before removeSessionDir deletes update.ini.
    if (UpdateIniData::get(nullptr, nullptr, &dir, nullptr))
        removeSessionDir(dir);
    QFile::remove(QDir::tempPath() + "/ov3clientupdateargs");
    emit message("Temporary files removed.");
}

void UpdateEngine::removeSessionDir(const QString& dir)
{
    // A directory that fails the check is kept whole, and update.ini is kept with it.
    if (!isSessionTempDir(dir)) {
        qDebug() << "Not removing, not a temporary directory of ours:" << dir;
        return;
    }
    const QString stateFile = UpdateIniData::iniPath();
    removeDirContents(dir);
    removeEmptiedDir(dir);
    // update.ini is removed last, whether or not the directory itself could be removed.
    QFile::remove(stateFile);
}

void UpdateEngine::setRootTaskFactory(RootTaskFactory factory)
{
    // This takes effect from the next startUpdate; a task already running keeps its own factory's
    // result.
    rootTaskFactory() = std::move(factory);
}

void UpdateEngine::removeOldFiles(const QString& dir)
{
    static const char* const names[] = {
        "update", "libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4", "libQtSql.so.4",
        "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5", "libQt5Sql.so.5",
        "libqgif.so", "libqjpeg.so", "libqtaccessiblewidgets.so", "libsqlite.so"};
    for (const char* name : names) {
        // Each name gets the "_old_" prefix in dir. Removing a path that does not exist simply
        // fails.
        const QString path = QDir(dir).absoluteFilePath(QString("_old_") + name);
        if (QFile::exists(path))
            qDebug() << "Remove old file:" << path;
        QFile::remove(path);
    }
}

void UpdateEngine::removeQt4Files(const QString& dir)
{
    static const char* const frameworks[] = {"QtCore.framework", "QtGui.framework",
                                             "QtNetwork.framework", "QtSql.framework"};
    // dir must end in "/": "/A/Contents/MacOS/" gives "/A/Contents/MacOS/../Frameworks", which is
    // Contents/Frameworks.
    const QDir clientFrameworks(dir + "../Frameworks");
    for (const char* name : frameworks) {
        const QString path = clientFrameworks.absoluteFilePath(name);
        if (QFileInfo::exists(path)) {
            qDebug() << "Remove Qt4 dir:" << path;
            QDir(path).removeRecursively();
        }
    }
    for (const char* app : {"error_report", "package_inst", "update"}) {
        const QDir appFrameworks(dir + app + ".app/Contents/Frameworks");
        // QFile::remove deletes a file or a link, so here only framework entries of those kinds
        // go.
        for (const char* name : frameworks)
            QFile::remove(appFrameworks.absoluteFilePath(name));
    }
}

void UpdateEngine::removeDirContents(const QString& dir)
{
    QDir d(dir);
    // Hidden and System also list dot files and broken links. NoDotAndDotDot keeps "." and ".."
    // out of the recursion.
    const QFileInfoList entries =
        d.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // A link is removed as a link, whatever it points to; only real directories are entered.
        if (entry.isSymLink() || !entry.isDir()) {
            QFile::remove(entry.absoluteFilePath());
            continue;
        }
        removeDirContents(entry.absoluteFilePath());
        // The subdirectory is removed after it has been emptied; a failure is ignored, and the
        // loop goes on.
        d.rmdir(entry.fileName());
    }
}

bool UpdateEngine::isSessionTempDir(const QString& dir)
{
    // "orvane_temp_42" matches; "orvane_temp_", "orvane_temp_42x" and "x_orvane_temp_1" do not.
    static const QRegularExpression namePattern("^orvane_temp_[0-9]+$");
    const QFileInfo info(dir);
    if (info.isSymLink() || !info.isDir() || !namePattern.match(info.fileName()).hasMatch())
        return false;
    const QString tempRoot = QDir(QDir::tempPath()).canonicalPath();
    // The parent is compared by canonical path, so "/tmp/../tmp/orvane_temp_1" still counts. An
    // unresolvable temporary root refuses every directory.
    if (tempRoot.isEmpty() || QDir(info.absolutePath()).canonicalPath() != tempRoot)
        return false;
#ifdef Q_OS_UNIX
    // Only on Unix must the directory belong to the effective user.
    if (info.ownerId() != ::geteuid())
        return false;
#endif
    return true;
}
