// One patch of the download list: when it cannot be fetched intact, the whole file it stands in
// for is fetched instead.
#pragma once

#include "downloadfiletaskspecification.h"

class PatchDownloadTaskSpecification : public DownloadFileTaskSpecification
{
    Q_OBJECT
public:
    // patch.isPatch() must hold: its whole file is the fallback.
    PatchDownloadTaskSpecification(const FileData &patch, QNetworkAccessManager *nam,
                                   Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    // A patch download that failed (server error, time-out, missing file) is not the end:
    // the session records the failed patch and this task fetches the whole file; only the
    // whole file's failure fails the task. A cancel or a sibling's failure ends it as before.
    void subtasksDone() override;
    void handleOtherTaskCancelled(TaskSpecification *other) override;

protected:
    // The patch arrived damaged twice: the whole file is fetched instead.
    void damagedAgain() override;

private:
    void fallBack();

    const FileData m_Patch;
    bool m_FellBack = false;
    bool m_OthersFailed = false;
};
