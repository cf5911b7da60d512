// keygen, sign, verify and versions, checked against the openssl and protoc command lines.
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>

#include "releasetestenv.h"

namespace releasetest {
namespace {

class ReleaseKeysTest : public ReleaseTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(runTool({"keygen", path("key")}).exitCode, 0);
        writeFile(path("data.bin"), QByteArray("release bytes \0\1\2", 17));
    }
    QString privateKey() const { return path("key/private.pem"); }
    QString publicKey() const { return path("key/public.der"); }
};

TEST_F(ReleaseKeysTest, KeygenWritesAnOwnerOnlyKeyAndThePublicHalfOpensslDerives)
{
    struct stat info;
    ASSERT_EQ(stat(QFile::encodeName(privateKey()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const QByteArray der = readFile(publicKey());
    EXPECT_EQ(der.size(), 140);
    ASSERT_EQ(runProgram("openssl", {"rsa", "-in", privateKey(), "-RSAPublicKey_out", "-outform",
                                     "DER", "-out", path("derived.der")})
                  .exitCode,
              0);
    EXPECT_EQ(readFile(path("derived.der")), der);
    const RunResult text = runProgram("openssl", {"rsa", "-in", privateKey(), "-noout", "-text"});
    EXPECT_TRUE(text.out.contains("1024 bit")) << text.out.toStdString();
    EXPECT_TRUE(text.out.contains("publicExponent: 65537")) << text.out.toStdString();
}

TEST_F(ReleaseKeysTest, KeygenNeverOverwritesEitherHalf)
{
    const QByteArray before = readFile(privateKey());
    expectOneLineFailure(runTool({"keygen", path("key")}), 1);
    EXPECT_EQ(readFile(privateKey()), before);
    QFile::remove(privateKey());
    expectOneLineFailure(runTool({"keygen", path("key")}), 1);
    EXPECT_FALSE(QFileInfo::exists(privateKey()));
}

TEST_F(ReleaseKeysTest, SignaturesOfEitherKeyVerifyWithOpensslAndAreReproducible)
{
    const struct {
        QString privateKey, publicKey;
    } keys[] = {{privateKey(), publicKey()},
                {sourcePath("keys/demo/private.pem"), sourcePath("keys/demo/public.der")}};
    for (const auto& key : keys) {
        SCOPED_TRACE(key.privateKey.toStdString());
        ASSERT_EQ(runTool({"sign", "--key", key.privateKey, path("data.bin")}).exitCode, 0);
        const QByteArray signature = readFile(path("data.bin.sig"));
        EXPECT_EQ(signature.size(), 128);
        EXPECT_TRUE(opensslVerifies(key.publicKey, path("data.bin"), path("data.bin.sig")));
        EXPECT_EQ(runTool({"verify", "--key", key.publicKey, path("data.bin")}).exitCode, 0);
        ASSERT_EQ(runTool({"sign", "--key", key.privateKey, path("data.bin")}).exitCode, 0);
        EXPECT_EQ(readFile(path("data.bin.sig")), signature);
    }
}

TEST_F(ReleaseKeysTest, VerifyAcceptsOpensslSignaturesAndRefusesDamage)
{
    ASSERT_EQ(runProgram("openssl", {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                     "rsa_pss_saltlen:8", "-sign", privateKey(), "-out",
                                     path("data.bin.sig"), path("data.bin")})
                  .exitCode,
              0);
    EXPECT_EQ(runTool({"verify", "--key", publicKey(), path("data.bin")}).exitCode, 0);
    EXPECT_EQ(runTool({"verify", "--key", privateKey(), path("data.bin")}).exitCode, 0);

    expectOneLineFailure(
        runTool({"verify", "--key", sourcePath("keys/demo/public.der"), path("data.bin")}), 1);
    flipByte(path("data.bin"), 3);
    expectOneLineFailure(runTool({"verify", "--key", publicKey(), path("data.bin")}), 1);
    QFile::remove(path("data.bin.sig"));
    expectOneLineFailure(runTool({"verify", "--key", publicKey(), path("data.bin")}), 1);
}

TEST_F(ReleaseKeysTest, SigningRefusesKeysThatCannotSignForTheUpdater)
{
    ASSERT_EQ(runProgram("openssl", {"genrsa", "-out", path("big.pem"), "2048"}).exitCode, 0);
    writeFile(path("junk.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    for (const QString& key : {publicKey(), path("big.pem"), path("junk.pem"), path("none.pem")}) {
        SCOPED_TRACE(key.toStdString());
        expectOneLineFailure(runTool({"sign", "--key", key, path("data.bin")}), 1);
        EXPECT_FALSE(QFileInfo::exists(path("data.bin.sig")));
    }
}

TEST_F(ReleaseTest, VersionsAnswerDecodesWithProtoc)
{
    ASSERT_EQ(runTool({"versions", "--out", path("answer"), "--license", "7", "stable=1234:3.1.4",
                       "beta=1240:3.1.5-beta"})
                  .exitCode,
              0);
    const RunResult decoded =
        runProgram("protoc",
                   {"--decode=com.orvane.update.Versions",
                    "-I" + sourcePath("libs/updateserver_client"), "UpdateMessage.proto"},
                   readFile(path("answer")));
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err.toStdString();
    EXPECT_EQ(decoded.out.simplified(),
              QString("licenseAgreementId: 7 channels { name: \"stable\" version_number: 1234 "
                      "version_string: \"3.1.4\" } channels { name: \"beta\" version_number: "
                      "1240 version_string: \"3.1.5-beta\" }"));
}

TEST_F(ReleaseTest, VersionsRefusesChannelsTheUpdaterCannotRead)
{
    const QStringList bad[] = {{"nightly=5:x"},
                               {"stable=0:x"},
                               {"stable=-3:x"},
                               {"stable=abc:x"},
                               {"stable=5"},
                               {"stable=5:"},
                               {"stable=5:a", "stable=6:b"},
                               {"stable=99999999999:x"}};
    for (const QStringList& channels : bad) {
        SCOPED_TRACE(channels.join(' ').toStdString());
        expectOneLineFailure(runTool(QStringList{"versions", "--out", path("answer")} + channels),
                             2);
        EXPECT_FALSE(QFileInfo::exists(path("answer")));
    }
}

TEST(ReleaseCommandLine, EveryCommandHasHelpAndRefusesWhatItDoesNotUnderstand)
{
    EXPECT_EQ(runTool({"--help"}).exitCode, 0);
    const RunResult list = runTool({"--help"});
    for (const char* name : {"keygen", "sign", "verify", "versions", "build", "check", "inspect"}) {
        const QString command = name;
        SCOPED_TRACE(name);
        EXPECT_TRUE(list.out.contains("  " + command + " "));
        const RunResult help = runTool({command, "--help"});
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_TRUE(help.out.startsWith("usage: ov3-release " + command));
        expectOneLineFailure(runTool({command, "--no-such-option"}), 2);
    }
    expectOneLineFailure(runTool({}), 2);
    expectOneLineFailure(runTool({"frobnicate"}), 2);
    expectOneLineFailure(runTool({"sign", "somefile"}), 2);
    expectOneLineFailure(runTool({"keygen", "a", "b"}), 2);
}

} // namespace
} // namespace releasetest
