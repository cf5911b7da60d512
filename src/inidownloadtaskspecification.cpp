// First step of a session: the signed product manifest, fetched and unpacked when missing, and
// its signature checked.
#include "inidownloadtaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"

#include <QDebug>
#include <QFile>

namespace {

// Suffix of the packed manifest, both on the server and in the temp directory.
const QString PACKED_SUFFIX = QStringLiteral("._lzma2_");
const QString SIGNATURE_SUFFIX = QStringLiteral(".sig");
// A third of this task's weight per download.
const qreal DOWNLOAD_WEIGHT = 0.3333;

} // namespace

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager *nam,
                                                           Configuration *config, QObject *parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Manager(nam), m_Config(config)
{
}

QString IniDownloadTaskSpecification::manifestName(int clientUpdate)
{
    // Any non-zero clientUpdate adds the prefix; productName() supplies the rest.
    const QString prefix = clientUpdate ? QStringLiteral("ov3_") : QString();
    return prefix + productName(clientUpdate) + ".ini";
}

void IniDownloadTaskSpecification::execute()
{
    emit message(QStringLiteral("Download / check product ini"));
    // Both cleared so that each run may refetch once.
    m_Refetch = false;
    m_Refetched = false;
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString temp = m_Config->m_TempDir + "/";
    const QString manifest = manifestName(m_Config->m_ClientUpdate);
    const QString packed = manifest + PACKED_SUFFIX;
    qDebug() << "makeSubtasksAndStart" << manifest << packed;
    qreal rest = 1.0;
    // True when either file already lies in the temp directory, most likely from an earlier run;
    // only then is a failed check worth a refetch.
    m_Reused = QFile::exists(temp + manifest) || QFile::exists(temp + manifest + SIGNATURE_SUFFIX);
    if (!QFile::exists(temp + manifest)) {
        qDebug() << "Requesting" << packed;
        addDownload(packed, DOWNLOAD_WEIGHT);
        // No journal: the manifest is a temp file, not part of the installation.
        auto *unpack = new FileUnpackTaskSpecification_lzma2(nullptr, temp + packed,
                                                             temp + manifest, this, 1.0);
        unpack->acceptOnlyPlainUpTo(MAX_MANIFEST_BYTES);
        addSubTask(unpack);
        // Example: manifest and signature both missing; rest goes from 1.0 to 0.6667 here and to
        // 0.3334 below, which is left for the check. With both present the check gets all 1.0.
        rest = 0.6667;
    }
    if (!QFile::exists(temp + manifest + SIGNATURE_SUFFIX)) {
        qDebug() << "Requesting" << manifest + SIGNATURE_SUFFIX;
        addDownload(manifest + SIGNATURE_SUFFIX, DOWNLOAD_WEIGHT);
        rest -= DOWNLOAD_WEIGHT;
    }
    // No hash is passed; the verdict arrives through checkDone, handled in onSigCheckDone().
    auto *check = new CheckSignatureTaskSpecification(temp + manifest, QString(), true, this, rest);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &IniDownloadTaskSpecification::onSigCheckDone);
    addSubTask(check);
    startSubTasks();
}

void IniDownloadTaskSpecification::addDownload(const QString &name, qreal weight)
{
    auto *download = new DownloadTaskSpecification(m_Manager, name, m_Config->m_Version,
                                                   m_Config->m_TempDir + "/" + name, -1, this,
                                                   weight);
    // Downloads of the manifest and its signature are bounded by MAX_MANIFEST_BYTES as well.
    download->limitBodySize(MAX_MANIFEST_BYTES, false);
    addSubTask(download);
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *)
{
    if (pass)
        return;
    // All three files go, so neither a refetch nor a later run reuses what failed.
    forgetManifest();
    if (m_Reused && !m_Refetched) {
        // Cut short by a kill, most likely: the server's copies decide.
        m_Refetch = true;
        emit message(QStringLiteral("Product ini of an earlier run does not verify, downloading it again"));
        return;
    }
    qDebug() << "Failed to verify product ini, aborting";
    emit message(QStringLiteral("Could not verify the product ini file. Aborting"));
    setFailed();
}

void IniDownloadTaskSpecification::forgetManifest()
{
    const QString manifest = m_Config->m_TempDir + "/" + manifestName(m_Config->m_ClientUpdate);
    for (const QString &path : {manifest, manifest + PACKED_SUFFIX, manifest + SIGNATURE_SUFFIX})
        QFile::remove(path);
}

void IniDownloadTaskSpecification::subtasksDone()
{
    // A failed signature check has ended this task already.
    if (m_TaskState != TASK_RUNNING)
        return;
    if (m_Refetch && !m_CancelRequested) {
        m_Refetch = false;
        // Marked so that a second failure fails. As forgetManifest() removed the files, the
        // rebuild downloads and unpacks everything again and m_Reused turns false.
        m_Refetched = true;
        deleteSubTasks();
        makeSubtasksAndStart();
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}

void IniDownloadTaskSpecification::reset()
{
    // Subtasks are built per run in makeSubtasksAndStart(), so they are dropped before the base
    // reset.
    deleteSubTasks();
    ComposedTaskSpecification::reset();
}
