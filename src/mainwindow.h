// The updater's only window: header, progress, details, and what follows the end of a session.
#pragma once

#include <QString>
#include <QWidget>

namespace Ui
{
class MainWindow;
}
class Configuration;
class UpdateEngine;

class MainWindow : public QWidget
{
    Q_OBJECT
public:
    // Creates the session engine and connects to it and to config (borrowed).
    explicit MainWindow(Configuration* config, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The one window of the process, or null when there is none.
    static MainWindow* instance();

    // Sets the header from the display version, channel and step; called once before show().
    void updateVersionLabel();
    // Leaves the empty marker file name in the system temporary directory for the client.
    void write_force_update_file(const QString& name);
    // In step one, removes the markers an earlier session left for the client.
    void delete_force_update_files();

    // The address that the logo, the banner and the copyright line lead to.
    static QString makerUrl();

public slots:
    // Asks whether to reboot because an install command needs it, leaves the answer for the
    // client, and ends the process once the session has stopped.
    void onRebootWithConfirmation();

private slots:
    void onFatalError(QString errorMessage);
    void onStartUpdate();
    void onStartNewUpdater();
    void onAppendText(QString text);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onEngineError(QString errorMessage);
    void onConfigFatalError(QString errorMessage);
    void onUpdateProgress(qreal doneFrac);
    void onDownloadProgress(qulonglong downloadDone, qulonglong downloadTotal, qulonglong speed,
                            bool downloading);
    void onDetailsClicked();
    void onStartClient();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void connectEngine();
    void setUpWidgets();
    // Ends the event loop with code; the first code asked for wins.
    void exitWith(int code);

    Ui::MainWindow* ui;
    Configuration* m_Config;
    UpdateEngine* m_Engine;
    bool m_UpdateFinished = false;
    bool m_CloseRequested = false;
    bool m_SessionStarted = false;
    bool m_RebootRequested = false;
    bool m_ExitRequested = false;
};
