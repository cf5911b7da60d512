// Helpers of the release tool's tests: run the built ov3-release and openssl, temporary
// directories, whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace releasetest {

struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the built ov3-release with `args` (and `input` on stdin), waiting for it to end.
RunResult runTool(const QStringList& args);
// Runs `program` with `args`; stdin from `input`.
RunResult runProgram(const QString& program, const QStringList& args,
                     const QByteArray& input = QByteArray());

// openssl's verdict on file + ".sig" against a PKCS#1 DER public key (RSA-PSS, SHA-1, salt 8).
bool opensslVerifies(const QString& publicDer, const QString& file, const QString& sig);

QString sourcePath(const QString& relative);
QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& data);
// Flips the lowest bit of the byte at `offset` (negative: from the end).
void flipByte(const QString& path, qint64 offset);

// Expects a failure with exit code `code` and exactly one line on stderr.
void expectOneLineFailure(const RunResult& result, int code);

// A fresh directory below $TMPDIR for each test.
class ReleaseTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return m_Dir.filePath(name); }
    QTemporaryDir m_Dir;
};

} // namespace releasetest
