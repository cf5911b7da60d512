// RSA keys and PSS signatures through LibTomCrypt, with a salt source that makes signing
// reproducible.
#include "rsakey.h"

#include <tomcrypt.h>

#include <QCryptographicHash>
#include <QFile>

#include <mutex>

namespace release {
namespace {

constexpr int kModulusBytes = 128;
constexpr long kPublicExponent = 65537;
constexpr unsigned long kSaltLength = 8;

int g_Sha1 = -1;
int g_Sprng = -1;
int g_Salt = -1;

// PSS salts need not be secret, only unpredictable to someone who lacks the key: a salt derived
// from the private key and the digest is that, and it keeps released trees reproducible. The
// signing call reads it through LibTomCrypt's random-source interface.
thread_local unsigned char t_Salt[kSaltLength];

int saltNoop(prng_state*)
{
    return CRYPT_OK;
}
int saltEntropy(const unsigned char*, unsigned long, prng_state*)
{
    return CRYPT_OK;
}
unsigned long saltRead(unsigned char* out, unsigned long length, prng_state*)
{
    const unsigned long n = length < kSaltLength ? length : kSaltLength;
    memcpy(out, t_Salt, n);
    return n;
}
int saltExport(unsigned char*, unsigned long*, prng_state*)
{
    return CRYPT_ERROR;
}
int saltImport(const unsigned char*, unsigned long, prng_state*)
{
    return CRYPT_ERROR;
}
int saltTest()
{
    return CRYPT_NOP;
}

const ltc_prng_descriptor kSaltDescriptor = {"ov3salt",  0,        saltNoop, saltEntropy,
                                             saltNoop,   saltRead, saltNoop, saltExport,
                                             saltImport, saltTest};

void initCrypto()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ltc_mp = ltm_desc;
        register_hash(&sha1_desc);
        register_prng(&sprng_desc);
        register_prng(&kSaltDescriptor);
        g_Sha1 = find_hash("sha1");
        g_Sprng = find_prng("sprng");
        g_Salt = find_prng("ov3salt");
    });
}

QByteArray exportKey(rsa_key* key, int type)
{
    QByteArray der(4096, '\0');
    unsigned long length = der.size();
    if (rsa_export(reinterpret_cast<unsigned char*>(der.data()), &length, type, key) != CRYPT_OK)
        return QByteArray();
    der.truncate(int(length));
    return der;
}

// The base64 body of a PEM block and its label; false when the text is not PEM.
bool decodePem(const QByteArray& text, QByteArray* label, QByteArray* der)
{
    const int begin = text.indexOf("-----BEGIN ");
    if (begin < 0)
        return false;
    const int labelEnd = text.indexOf("-----", begin + 11);
    const int end = text.indexOf("-----END ", labelEnd);
    if (labelEnd < 0 || end < 0)
        return false;
    *label = text.mid(begin + 11, labelEnd - begin - 11);
    *der = QByteArray::fromBase64(text.mid(labelEnd + 5, end - labelEnd - 5).simplified());
    return true;
}

int importDer(const QByteArray& der, bool pkcs8, rsa_key* key)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    if (der.isEmpty())
        return CRYPT_INVALID_PACKET;
    return pkcs8 ? rsa_import_pkcs8(bytes, der.size(), nullptr, 0, key)
                 : rsa_import(bytes, der.size(), key);
}

QByteArray sha1(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1);
}

} // namespace

struct RsaKey::Impl {
    rsa_key key;
    bool loaded = false;
};

RsaKey::RsaKey() : m_Impl(new Impl)
{
    initCrypto();
}

RsaKey::~RsaKey()
{
    if (m_Impl->loaded)
        rsa_free(&m_Impl->key);
}

std::unique_ptr<RsaKey> RsaKey::generate(QString* error)
{
    std::unique_ptr<RsaKey> result(new RsaKey);
    const int err =
        rsa_make_key(nullptr, g_Sprng, kModulusBytes, kPublicExponent, &result->m_Impl->key);
    if (err != CRYPT_OK) {
        *error = QStringLiteral("could not make a key: %1").arg(error_to_string(err));
        return nullptr;
    }
    result->m_Impl->loaded = true;
    return result;
}

std::unique_ptr<RsaKey> RsaKey::load(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read key %1: %2").arg(path, file.errorString());
        return nullptr;
    }
    const QByteArray text = file.readAll();
    QByteArray label, der = text;
    const bool pem = decodePem(text, &label, &der);
    if (label.startsWith("ENCRYPTED")) {
        *error = QStringLiteral("key %1 is encrypted; give an unencrypted key").arg(path);
        return nullptr;
    }
    std::unique_ptr<RsaKey> result(new RsaKey);
    rsa_key* key = &result->m_Impl->key;
    const bool pkcs8 = pem && label == "PRIVATE KEY";
    int err = importDer(der, pkcs8, key);
    if (err != CRYPT_OK && !pem)
        err = importDer(der, true, key);
    if (err != CRYPT_OK) {
        *error = QStringLiteral("%1 is not an RSA key").arg(path);
        return nullptr;
    }
    result->m_Impl->loaded = true;
    if (rsa_get_size(key) != kModulusBytes) {
        *error = QStringLiteral("key %1 has a %2-bit modulus; the updater checks 1024-bit keys")
                     .arg(path)
                     .arg(rsa_get_size(key) * 8);
        return nullptr;
    }
    return result;
}

bool RsaKey::isPrivate() const
{
    return m_Impl->key.type == PK_PRIVATE;
}

QByteArray RsaKey::privatePem() const
{
    if (!isPrivate())
        return QByteArray();
    const QByteArray base64 = exportKey(&m_Impl->key, PK_PRIVATE).toBase64();
    QByteArray pem = "-----BEGIN RSA PRIVATE KEY-----\n";
    for (int i = 0; i < base64.size(); i += 64)
        pem += base64.mid(i, 64) + '\n';
    return pem + "-----END RSA PRIVATE KEY-----\n";
}

QByteArray RsaKey::publicDer() const
{
    return exportKey(&m_Impl->key, PK_PUBLIC);
}

QByteArray RsaKey::sign(const QByteArray& data) const
{
    if (!isPrivate())
        return QByteArray();
    const QByteArray digest = sha1(data);
    const QByteArray salt = sha1(exportKey(&m_Impl->key, PK_PRIVATE) + digest);
    memcpy(t_Salt, salt.constData(), kSaltLength);
    QByteArray signature(kModulusBytes, '\0');
    unsigned long length = signature.size();
    const int err =
        rsa_sign_hash_ex(reinterpret_cast<const unsigned char*>(digest.constData()), digest.size(),
                         reinterpret_cast<unsigned char*>(signature.data()), &length,
                         LTC_PKCS_1_PSS, nullptr, g_Salt, g_Sha1, kSaltLength, &m_Impl->key);
    if (err != CRYPT_OK)
        return QByteArray();
    signature.truncate(int(length));
    return signature;
}

bool RsaKey::verify(const QByteArray& data, const QByteArray& signature) const
{
    if (signature.size() != kModulusBytes)
        return false;
    const QByteArray digest = sha1(data);
    int valid = 0;
    const int err = rsa_verify_hash_ex(
        reinterpret_cast<const unsigned char*>(signature.constData()), signature.size(),
        reinterpret_cast<const unsigned char*>(digest.constData()), digest.size(), LTC_PKCS_1_PSS,
        g_Sha1, kSaltLength, &valid, &m_Impl->key);
    return err == CRYPT_OK && valid == 1;
}

} // namespace release
