// RSA keys of the form the updater checks against (1024-bit modulus), and RSASSA-PSS signatures
// over SHA-1 with an 8-byte salt, on LibTomCrypt and LibTomMath.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace release {

class RsaKey {
public:
    RsaKey();
    ~RsaKey();
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    // A fresh key pair: 1024-bit modulus, public exponent 65537.
    static std::unique_ptr<RsaKey> generate(QString* error);
    // Reads a PEM or DER key: PKCS#1 or PKCS#8 private keys, PKCS#1 or X.509 public keys.
    // Refuses anything else, and keys whose modulus is not 1024 bits, with a reason in `error`.
    static std::unique_ptr<RsaKey> load(const QString& path, QString* error);

    bool isPrivate() const;
    // PEM text of the PKCS#1 private key ("RSA PRIVATE KEY"); empty for a public key.
    QByteArray privatePem() const;
    // DER PKCS#1 RSAPublicKey, 140 bytes: what the updater builds in.
    QByteArray publicDer() const;

    // The raw 128-byte signature of `data`. The salt is derived from the key and the data, so
    // signing the same bytes twice gives the same signature. Empty on failure.
    QByteArray sign(const QByteArray& data) const;
    // True when `signature` is a valid signature of `data` under this key's public half.
    bool verify(const QByteArray& data, const QByteArray& signature) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

} // namespace release
