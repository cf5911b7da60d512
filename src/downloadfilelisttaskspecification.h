// The download step of a session: every file of the download list fetched into the temporary
// directory and checked, several at a time.
#pragma once

#include "composedtaskspecification.h"
#include "worklists.h"

class Configuration;
class QNetworkAccessManager;

class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Reads *downloads when it starts, not now. Runs at most config->m_Streams transfers at once
    // (as it is when this task is made). Borrows the list, the manager and the configuration.
    DownloadFileListTaskSpecification(const QList<FileData> *downloads, QNetworkAccessManager *nam,
                                      Configuration *config, QObject *parent, qreal weight);

    // Makes the directories the files need, then fetches them; with nothing to fetch it finishes
    // at once. Fails without starting a transfer when a directory cannot be made. A patch that
    // cannot be fetched intact is replaced by its whole file.
    void execute() override;
    // Drops the subtasks and forgets the total; the next execute() builds them anew.
    void reset() override;
    // The subtasks' statistics, with the total replaced by the manifest's sum of sizes (of the
    // whole file for a patch that fell back).
    void getDownloadProgress(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                             bool &downloading) override;

    quint64 totalBytes() const { return m_TotalBytes; }

private:
    bool makeDirectories();

    const QList<FileData> *m_Downloads;
    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;
    quint64 m_TotalBytes = 0;
};
