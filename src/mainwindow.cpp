// The updater's only window: header, progress, details, and what follows the end of a session.
#include "mainwindow.h"

#include "configuration.h"
#include "frameworklinks.h"
#include "messageboxes.h"
#include "processtools.h"
#include "rebootnotifier.h"
#include "ui_mainwindow.h"
#include "updateengine.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>

namespace
{

// Set by each constructor and cleared by the destructor only while it still points at that window,
// so destroying an older window leaves a newer one registered.
MainWindow* s_Instance = nullptr;

// Binary megabytes with one decimal in the user's locale: 1,572,864 bytes gives 1.5, shown as 1,5
// under a locale with a decimal comma.
QString megabytes(qulonglong bytes)
{
    return QLocale().toString(double(bytes) / (1024.0 * 1024.0), 'f', 1);
}

} // namespace

MainWindow::MainWindow(Configuration* config, QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::MainWindow)
    , m_Config(config)
    , m_Engine(new UpdateEngine(config, this))
{
    s_Instance = this;
    connectEngine();
    setUpWidgets();
    connect(m_Config, &Configuration::fatalError, this, &MainWindow::onConfigFatalError);
    // Both this signal and the two-second timer in main reach onStartUpdate; its guards let only
    // the first call that finds the configuration ready start a session.
    connect(m_Config, &Configuration::ready, this, &MainWindow::onStartUpdate);
    // Install commands announce a needed restart there, from their worker threads.
    connect(RebootNotifier::instance(), &RebootNotifier::reboot_with_confirmation, this,
            &MainWindow::onRebootWithConfirmation);
}

MainWindow::~MainWindow()
{
    if (s_Instance == this)
        s_Instance = nullptr;
    delete ui;
}

MainWindow* MainWindow::instance()
{
    return s_Instance;
}

QString MainWindow::makerUrl()
{
    return "https://www.orvane.example/";
}

void MainWindow::connectEngine()
{
    connect(m_Engine, &UpdateEngine::error, this, &MainWindow::onEngineError);
    connect(m_Engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_Engine, &UpdateEngine::updateProgress, this, &MainWindow::onUpdateProgress);
    connect(m_Engine, &UpdateEngine::downloadProgress, this, &MainWindow::onDownloadProgress);
    connect(m_Engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_Engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_Engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
}

void MainWindow::setUpWidgets()
{
    if (objectName().isEmpty())
        setObjectName("MainWindow");
    ui->setupUi(this);
    connect(ui->detailsButton, &QPushButton::toggled, ui->outputTextEdit, &QWidget::setVisible);
    // Queued, so that the text is already visible (and laid out) when it is scrolled.
    connect(ui->detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsClicked,
            Qt::QueuedConnection);
    ui->banner->setUrl(makerUrl());
    ui->orvaneLabel->setUrl(makerUrl());
    const QString host = QUrl(makerUrl()).host();
    ui->copyrightLabel->setText(QString("<small>&copy; 2026 Orvane Software &middot; "
                                        "<a href=\"%1\">%2</a></small>")
                                    .arg(makerUrl(), host));
    // The logo stays hidden until showEvent has sized it; the details stay hidden until the button
    // is checked.
    ui->orvaneLabel->hide();
    ui->outputTextEdit->hide();
}

void MainWindow::showEvent(QShowEvent* event)
{
    // The logo is a square as high as the header text.
    const int side = ui->versionLabel->height();
    // Read at show time, when the label has its laid-out height; the logo is capped to that
    // square.
    ui->orvaneLabel->setMaximumWidth(side);
    ui->orvaneLabel->setMaximumHeight(side);
    ui->orvaneLabel->show();
    QWidget::showEvent(event);
}

void MainWindow::updateVersionLabel()
{
    QString text;
    if (!m_Config->m_VersionString.isEmpty())
        text += "<div style=\"font-weight:bold;font-size:large\">" +
                QWidget::tr("Update to Orvane %1").arg(m_Config->m_VersionString) + "</div>";
    QString channel;
    switch (m_Config->m_Channel) {
    case 0: channel = QWidget::tr("Stable"); break;
    case 1: channel = QWidget::tr("Beta"); break;
    case 2: channel = QWidget::tr("Alpha"); break;
    default: break;
    }
    text += "<div style=\"margin-top:0.2em\">" +
            QWidget::tr("You are currently on <strong>%1 channel</strong>.").arg(channel) +
            "</div>";
    text += "<div style=\"margin-top:0.2em;font-style:italic\">" +
            (m_Config->m_ClientUpdate ? QWidget::tr("Step two: Updating Orvane client")
                                      : QWidget::tr("Step one: Updating updater")) +
            "</div>";
    ui->versionLabel->setText(text);
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << m_UpdateFinished << m_SessionStarted;
    // m_SessionStarted is set only below and never cleared, so a window starts at most one
    // session; later calls, such as the timer after ready has already started one, return here.
    if (m_UpdateFinished || m_SessionStarted)
        return;
    if (m_Engine->isSessionActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_Config->m_Ready) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    // A failed initialization leaves an attended window open with no session; unattended runs end
    // with exit code 3.
    if (!m_Engine->initialize()) {
        // Nobody is there to read the reason and close the window.
        if (MessageBoxes::isUnattended())
            exitWith(3);
        return;
    }
    qDebug() << "Update engine initialized";
    m_SessionStarted = true;
    m_Engine->startUpdate();
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    // Four arguments for the step-two updater; an empty display version is sent as "#" so the
    // count stays four, e.g. version 42 with no string gives --clientupdate, productName(1), "42",
    // "#".
    const QStringList arguments = {
        "--clientupdate", productName(1), QString::number(m_Config->m_Version),
        m_Config->m_VersionString.isEmpty() ? QString("#") : m_Config->m_VersionString};
    ProcessTools::startClientUpdater(m_Config->m_TempDir, arguments);
    close();
}

void MainWindow::onAppendText(QString text)
{
    // The log keeps what the details showed, for the runs nobody watches.
    qDebug().noquote() << "details:" << text;
    ui->outputTextEdit->append(text);
}

// Three endings: a pending reboot answer quits at once, step one starts the new updater after a
// second, step two calls FrameworkLinks::repair on the installation and starts the client after a
// second.
void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    m_UpdateFinished = true;
    if (m_RebootRequested) {
        QCoreApplication::quit();
        return;
    }
    if (m_Config->m_ClientUpdate == 0) {
        QTimer::singleShot(1000, this, &MainWindow::onStartNewUpdater);
        return;
    }
    FrameworkLinks::repair(m_Config->m_InstallDir);
    QTimer::singleShot(1000, this, &MainWindow::onStartClient);
}

void MainWindow::onStartClient()
{
    // Only the value 1 starts the client; the window closes in every case.
    if (m_Config->m_ClientUpdate == 1)
        ProcessTools::startOv3Client(m_Config->m_InstallDir);
    close();
}

void MainWindow::onUpdateCanceled()
{
    // The user's abort or the reboot answer: the session has stopped, so the process may end.
    if (m_CloseRequested || m_RebootRequested) {
        QCoreApplication::quit();
        return;
    }
    // m_SessionStarted stays set, so onStartUpdate will not begin another session in this window
    // after a cancel.
    m_UpdateFinished = false;
    if (m_Engine->state() == UpdateEngine::CANCELED)
        m_Engine->resetAfterCancel();
    onAppendText(tr("Update cancelled"));
    ui->totalProgressBar->setValue(0);
    if (MessageBoxes::isUnattended()) {
        exitWith(3);
        return;
    }
    // While the box is open a further cancellation returns here instead of opening a second one;
    // the flag is static, so it is shared by every MainWindow.
    static bool boxOpen = false;
    if (boxOpen)
        return;
    boxOpen = true;
    MessageBoxes::critical(this, tr("Update"),
                           tr("Update cancelled. Push \"Details\" to check reasons."));
    boxOpen = false;
}

void MainWindow::onEngineError(QString errorMessage)
{
    onAppendText(errorMessage);
    MessageBoxes::critical(this, QObject::tr("Error"), errorMessage);
}

// Exit codes: 1 for a configuration fatal error, 2 for an engine fatal error, 3 for an unattended
// cancel or a failed unattended initialization; a plain engine error shows the box and keeps
// running.
void MainWindow::onFatalError(QString errorMessage)
{
    onAppendText(errorMessage);
    MessageBoxes::critical(this, QObject::tr("Error"), errorMessage);
    exitWith(2);
}

void MainWindow::onConfigFatalError(QString errorMessage)
{
    onAppendText(errorMessage);
    MessageBoxes::critical(this, QObject::tr("Error"), errorMessage);
    exitWith(1);
}

void MainWindow::exitWith(int code)
{
    // Only the first code reaches QCoreApplication::exit, so a 2 asked for after an earlier 3 is
    // dropped and exec() returns 3.
    if (m_ExitRequested)
        return;
    m_ExitRequested = true;
    QCoreApplication::exit(code);
}

void MainWindow::onUpdateProgress(qreal doneFrac)
{
    // The fraction is scaled to thousandths: 0.375 becomes 375.
    ui->totalProgressBar->setValue(int(doneFrac * 1000));
}

void MainWindow::onDownloadProgress(qulonglong downloadDone, qulonglong downloadTotal,
                                    qulonglong speed, bool downloading)
{
    if (!downloading || downloadTotal == 0) {
        ui->totalProgressBar->setFormat("%p%");
        return;
    }
    // E.g. 10,485,760 of 52,428,800 bytes at 1,048,576 per second reads "10.0 of 50.0 MB at 1.0
    // MB/s" after the percentage.
    ui->totalProgressBar->setFormat(
        "%p%  \u00b7  " + tr("%1 of %2 MB at %3 MB/s")
                              .arg(megabytes(downloadDone), megabytes(downloadTotal),
                                   megabytes(speed)));
}

void MainWindow::onDetailsClicked()
{
    // Runs queued after the click, when the text edit already shows; hiding the details does not
    // scroll.
    if (ui->outputTextEdit->isVisible()) {
        QScrollBar* bar = ui->outputTextEdit->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!m_Engine->isSessionActive()) {
        event->accept();
        return;
    }
    // During a session the close is always refused; the window goes away only after a Yes leads to
    // cancelUpdate and onUpdateCanceled quits the application. Once Yes was given, further close
    // attempts ask nothing.
    event->ignore();
    if (m_CloseRequested)
        return;
    const auto answer = MessageBoxes::question(
        this, tr("Question"), tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
    if (answer != QMessageBox::Yes)
        return;
    m_CloseRequested = true;
    m_Engine->cancelUpdate();
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    if (m_RebootRequested)
        return; // one answer covers every command of the session
    // Set before the question, so reboot signals arriving while it is open return above.
    m_RebootRequested = true;
    const auto answer = MessageBoxes::question(
        this, tr("Confirm reboot"),
        tr("<p>A computer restart is required to proceed with the client update. If you do not "
           "reboot now, the Orvane update will be cancelled.</p><p>Do you want to reboot "
           "now?</p>"),
        QMessageBox::Yes);
    // Yes leaves the marker ov3_force_update, anything else ov3_force_update_check, both in the
    // system temporary directory for the client.
    if (answer == QMessageBox::Yes) {
        write_force_update_file("ov3_force_update");
        QApplication::beep();
    } else {
        write_force_update_file("ov3_force_update_check");
    }
    // Quitting now could cut a file replacement short: stop the session and end with it.
    if (m_Engine->state() == UpdateEngine::RUNNING)
        m_Engine->cancelUpdate();
    else
        QCoreApplication::quit();
}

void MainWindow::write_force_update_file(const QString& name)
{
    // Opening for writing creates the file or empties one already there; nothing is written, so
    // the marker is an empty file that QFile closes when it goes out of scope.
    QFile file(QDir::tempPath() + "/" + name);
    if (!file.open(QIODevice::WriteOnly)) {
        onAppendText("Failed to store force update notice");
        qDebug() << "Failed to store force update notice";
    }
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << m_Config->m_ClientUpdate;
    // Only step one (value 0) removes the markers; any other value keeps them.
    if (m_Config->m_ClientUpdate != 0)
        return;
    QFile::remove(QDir::tempPath() + "/ov3_force_update");
    QFile::remove(QDir::tempPath() + "/ov3_force_update_check");
}
