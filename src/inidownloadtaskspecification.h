// First step of a session: the signed product manifest, fetched and unpacked when missing, and
// its signature checked.
#pragma once

#include "composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Borrows the session's network manager and configuration.
    IniDownloadTaskSpecification(QNetworkAccessManager *nam, Configuration *config,
                                 QObject *parent, qreal weight);

    // Ends TASK_FINISHED when the manifest lies unpacked in the temporary directory and its
    // signature is valid. Files already there are reused; a manifest whose signature does not
    // verify is removed with its packed form and its signature, so the next start fetches them.
    // When the manifest or its signature was reused (a killed session may have left one cut
    // short), both are fetched once more at once before the task fails.
    void execute() override;
    // Drops the subtasks; the next execute() builds them anew from what is on disk.
    void reset() override;
    // Ends this task once, from the subtasks' outcome, unless it has failed already.
    void subtasksDone() override;

    // The manifest's name in the temporary directory and on the server: "ov3_client_macosx.ini"
    // in client mode, "update_macosx.ini" in updater mode.
    static QString manifestName(int clientUpdate);

    // The packed manifest and its signature are read before anything vouches for them, so
    // neither download nor unpacking may grow past this.
    static constexpr qint64 MAX_MANIFEST_BYTES = 16 * 1024 * 1024;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task);

private:
    void makeSubtasksAndStart();
    // Adds a bounded download of the server file name into the temporary directory.
    void addDownload(const QString &name, qreal weight);
    // Removes the manifest, its packed form and its signature from the temporary directory.
    void forgetManifest();

    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;
    bool m_Reused = false;    // this round checks a file an earlier run left
    bool m_Refetch = false;   // this round failed on reused files: the next one fetches them
    bool m_Refetched = false; // the one more round has been taken
};
