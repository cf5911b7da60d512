// Worker-side check of one file: its SHA-512 against a given hash, or its RSA signature.
#include "checksigfunc.h"

#include "crypto.h"
#include "filehash.h"
#include "publickey.h"

#include <QDebug>
#include <QFile>

namespace {

// Views the array's storage as the unsigned bytes the crypto calls take, without copying; the
// pointer stays valid only while the array lives unchanged.
const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

// Frees an imported key on every way out, exceptions included.
struct RsaKeyHolder {
    rsa_key key{};
    // Set by checkRSA only after importRsaKey has returned, so an import that throws leaves
    // nothing for the destructor to free.
    bool imported = false;
    ~RsaKeyHolder()
    {
        if (imported)
            rsa_free(&key);
    }
};

} // namespace

CheckSigFunc::CheckSigFunc(const QString &fileName, const QString &expectedHash)
    : m_FileName(fileName), m_ExpectedHash(expectedHash)
{
}

// A non-empty expected hash selects the SHA-512 comparison; an empty one selects the RSA check of
// the file against its ".sig" file.
bool CheckSigFunc::run()
{
    if (!m_ExpectedHash.isEmpty())
        return checkSHA512();
    return checkRSA();
}

// Reads the whole file into data; it fails with a message when the file cannot be opened, is
// larger than MAX_READ_SIZE, or gives fewer bytes than its reported size.
bool CheckSigFunc::readFile(const QString &path, QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(path));
        return false;
    }
    const qint64 size = file.size();
    if (size > MAX_READ_SIZE) {
        emit message(QStringLiteral("File %1 is too large to check (%2 bytes)").arg(path).arg(size));
        return false;
    }
    data.resize(int(size));
    if (file.read(data.data(), size) != size) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(path));
        return false;
    }
    file.close();
    return true;
}

// Unlike checkRSA, this path does not go through readFile, so MAX_READ_SIZE does not bound it. The
// hex digest lands in hexHash, and any error text becomes a message.
bool CheckSigFunc::hashFile(QByteArray &hexHash)
{
    QString error;
    if (sha512OfFile(m_FileName, &hexHash, &error, HASH_CHUNK_SIZE))
        return true;
    emit message(error);
    return false;
}

bool CheckSigFunc::checkSHA512()
{
    QByteArray h;
    if (!hashFile(h))
        return false;
    // The comparison ignores case, so an expected hash in upper-case hex matches a lower-case
    // digest, e.g. "AB12" equals "ab12".
    const bool pass = m_ExpectedHash.compare(QString::fromLatin1(h), Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << m_ExpectedHash << h << "=>" << pass;
    return pass;
}

bool CheckSigFunc::checkRSA()
{
    QByteArray data;
    if (!readFile(m_FileName, data)) {
        qDebug() << "RSA check failed, could not read" << m_FileName;
        return false;
    }
    const QString sigName = m_FileName + ".sig";
    QByteArray signature;
    if (!readFile(sigName, signature)) {
        qDebug() << "RSA check failed, could not read" << sigName;
        return false;
    }
    // A crypt_exception from the import or the verification becomes a failed check; the holder is
    // destroyed before the catch runs, so an imported key is freed either way.
    try {
        RsaKeyHolder holder;
        importRsaKey(&holder.key, g_PublicKeyDer, g_PublicKeyDerLength);
        holder.imported = true;
        const bool pass = verifyRsaSha1(&holder.key, bytes(data), data.size(), bytes(signature),
                                        signature.size());
        qDebug() << "RSA check" << pass;
        return pass;
    } catch (const crypt_exception &e) {
        qDebug() << "RSA check failed, caught exception" << e.what();
        return false;
    }
}
