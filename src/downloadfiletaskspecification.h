// One file of the download list: fetched from the server into the temporary directory and
// checked against its SHA-512 hash.
#pragma once

#include "composedtaskspecification.h"
#include "worklists.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Fetches section/name of the target version into temp/name, expecting exactly file.size
    // bytes with the hash file.sha512. Borrows the network manager and the configuration.
    DownloadFileTaskSpecification(const FileData &file, QNetworkAccessManager *nam,
                                  Configuration *config, QObject *parent, qreal weight);

    // Ends TASK_FINISHED only with the intact file in place. A file whose hash differs is
    // removed and fetched once more; if it differs again, damagedAgain() decides.
    void execute() override;
    void reset() override;
    // Ends this task from the subtasks' outcome, or starts the second fetch of a damaged file.
    void subtasksDone() override;

    // Fetches of one file before damagedAgain() is asked.
    static constexpr int MAX_FETCHES = 2;

    // temp + "/" + name.
    QString localPath() const;
    // The file being fetched (for a patch that fell back, the whole file).
    const FileData &file() const { return m_File; }

protected:
    // The last allowed fetch gave a damaged file too (it is removed already). Must end the task:
    // by default it fails, which fails the session before the installation is touched. A
    // subclass may instead start other work and end the task when that ends.
    virtual void damagedAgain();
    // Starts over with another file in place of this one, with fetches of its own.
    void restartWith(const FileData &file);
    const Configuration *config() const { return m_Config; }

    FileData m_File;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task);

private:
    void makeSubtasksAndStart();

    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;
    int m_Fetches = 0;
    bool m_Intact = false;
};
