// Update files made for tests by the engine from the real executables the build links.
#pragma once

#include <QByteArray>
#include <QString>

// A file of the Mach-O fixtures (app_v1, app_v2, libfixture_v1.dylib, ...); empty when missing.
QByteArray fixture(const char *name);
// SHA-512 of data in hexadecimal, as a manifest holds it.
QString sha512Hex(const QByteArray &data);
// An ensemble patch from oldData to newData; empty when the engine could not make one.
QByteArray makePatch(const QByteArray &oldData, const QByteArray &newData);
// Writes data packed as a compressed file container to path (directories as needed).
bool packContainer(const QByteArray &data, const QString &path);
