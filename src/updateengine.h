// Drives one update session: continue or clear the recorded session, run the root task, clean up.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class Configuration;
class QNetworkAccessManager;
class QTimer;
class TaskSpecification;

class UpdateEngine : public QObject
{
    Q_OBJECT
public:
    enum State { PRE_INIT = 0, POST_INIT = 1, RUNNING = 2, FINISHED = 3, CANCELED = 4 };

    // Makes the root task of a session from the session's network manager and configuration,
    // as a child of parent.
    using RootTaskFactory =
        std::function<TaskSpecification*(QNetworkAccessManager*, Configuration*, QObject* parent)>;

    // Reads the network settings of config (borrowed). An invalid proxy setting is reported
    // through fatalError from the event loop, after the caller had the chance to connect.
    UpdateEngine(Configuration* config, QObject* parent);

    // Continues the recorded session of the same target version, or clears an older one, and
    // records this session in update.ini. Only in PRE_INIT; POST_INIT on success. On false the
    // reason went out as fatalError or error.
    bool initialize();
    // Builds the root task and runs it; only in POST_INIT. The session ends with updateFinished()
    // or updateCanceled().
    bool startUpdate();
    // True while a session is initialised or running.
    bool isSessionActive() const;
    // Back to PRE_INIT after a cancelled session; only in CANCELED.
    void resetAfterCancel();
    // Removes what a finished step leaves behind: step one only the session record (the new
    // updater stays in the temporary directory), step two the whole temporary directory of ours
    // and the argument file.
    void cleanup();
    int state() const { return m_State; }

    // Replaces the root task of the sessions started from now on; the program sets the main
    // task once at start-up, tests a task that ends as they need.
    static void setRootTaskFactory(RootTaskFactory factory);

    // Removes the "_old_" files that earlier versions left in dir.
    static void removeOldFiles(const QString& dir);
    // Removes the Qt 4 frameworks of earlier versions from the client bundle that holds the
    // updater directory dir (with trailing "/") and from its tool applications.
    static void removeQt4Files(const QString& dir);
    // Deletes everything inside dir, links included (as links, never followed); dir itself stays.
    static void removeDirContents(const QString& dir);
    // True only for a real directory (not a link) named orvane_temp_<n> directly inside the
    // system temporary directory and owned by this user: the only kind a session may empty.
    static bool isSessionTempDir(const QString& dir);

signals:
    void fatalError(QString errorMessage);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void downloadProgress(qulonglong downloadDone, qulonglong downloadTotal, qulonglong speed,
                          bool downloading);
    void message(QString message);
    void updateFinished();
    void updateCanceled();

public slots:
    // Asks the running root task to stop; does nothing unless a session runs.
    void cancelUpdate();

private slots:
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();

private:
    void applyProxySetting();
    // Reads the recorded session: keeps its directories when it is of this target version,
    // clears it otherwise.
    void takeOverRecordedSession(QString* tempDir, QString* installDir);
    // Puts back or completes what a killed session of this installation left half replaced:
    // the session of step two is not recorded where a new step one looks, so its directory is
    // found among the temporary directories by the installation its own record names.
    void settleAbandonedSessions();
    void settleSession(const QString& dir);
    void removeSessionDir(const QString& dir);
    void releaseMainTask();

    int m_State = PRE_INIT;
    Configuration* m_Config;
    TaskSpecification* m_MainTask = nullptr;
    QTimer* m_Timer;
    QNetworkAccessManager* m_Network;
    bool m_ProxyInvalid = false;
};
