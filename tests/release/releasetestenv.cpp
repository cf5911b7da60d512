// Runs the tools the release tests drive.
#include "releasetestenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace releasetest {

RunResult runProgram(const QString& program, const QStringList& args, const QByteArray& input)
{
    QProcess process;
    process.start(program, args);
    process.write(input);
    process.closeWriteChannel();
    RunResult result;
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

RunResult runTool(const QStringList& args)
{
    return runProgram(QStringLiteral(OV3_BINARY_DIR "/bin/ov3-release"), args);
}

bool opensslVerifies(const QString& publicDer, const QString& file, const QString& sig)
{
    const QString pem = sig + ".key.pem";
    if (runProgram("openssl", {"rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", publicDer,
                               "-pubout", "-out", pem})
            .exitCode != 0)
        return false;
    return runProgram("openssl", {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                  "rsa_pss_saltlen:8", "-verify", pem, "-signature", sig, file})
               .exitCode == 0;
}

QString sourcePath(const QString& relative)
{
    return QStringLiteral(OV3_SOURCE_DIR "/") + relative;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(data), data.size());
}

void flipByte(const QString& path, qint64 offset)
{
    QByteArray data = readFile(path);
    ASSERT_FALSE(data.isEmpty()) << path.toStdString();
    const int at = int(offset < 0 ? data.size() + offset : offset);
    data[at] = char(data[at] ^ 1);
    writeFile(path, data);
}

void expectOneLineFailure(const RunResult& result, int code)
{
    EXPECT_EQ(result.exitCode, code) << result.err.toStdString();
    EXPECT_TRUE(result.err.startsWith("ov3-release: ")) << result.err.toStdString();
    EXPECT_EQ(result.err.count('\n'), 1) << result.err.toStdString();
}

} // namespace releasetest
