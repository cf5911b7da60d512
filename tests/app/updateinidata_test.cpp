// UpdateIniData: validity of the session record, partial reads, writes that keep other groups.
#include "appshelltestenv.h"
#include "updateinidata.h"

#include <QSettings>

namespace
{

// Fixture that writes the install-side update.ini straight through QSettings, so get() can be fed
// records that modify() never writes, such as a non-numeric version or a missing key.
class UpdateIniDataTest : public AppShellTest
{
protected:
    // Writes the given keys of group "current" the way QSettings encodes them; null values are left
    // out.
    void writeRecord(const QVariant& version, const QVariant& type, const QVariant& dir,
                     const QVariant& ov3dir)
    {
        // Removing the file first keeps the previous row's keys out of this one; QSettings would
        // otherwise merge into what is already there.
        QFile::remove(installIni());
        // The settings object writes the file when it goes out of scope at the end of this method.
        QSettings settings(installIni(), QSettings::IniFormat);
        settings.beginGroup("current");
        const std::pair<const char*, QVariant> keys[] = {
            {"version", version}, {"type", type}, {"dir", dir}, {"ov3dir", ov3dir}};
        for (const auto& key : keys) {
            // A QVariant() row value leaves the key out entirely, which is how "versionMissing"
            // differs from a key that is present but unusable.
            if (!key.second.isNull())
                settings.setValue(key.first, key.second);
        }
    }
};

TEST_F(UpdateIniDataTest, GetAcceptsOnlyCompleteRecordsWhoseDirExists)
{
    // The session directory exists for every row except "dirGone", whose dir names a path below it
    // that is never created.
    const QString dir = m_Tmp + "/orvane_temp_0";
    ASSERT_TRUE(QDir().mkdir(dir));
    const QString install = m_Root->path() + "/Orvane 3 Client.app/Contents/";
    const struct {
        const char* name;
        QVariant version, type, dir, ov3dir;
        bool valid;
    } rows[] = {
        {"complete", 1234, "client_macosx", dir, install, true},
        {"emptyOv3dir", 1234, "client_macosx", dir, "", true},
        {"dirGone", 1234, "client_macosx", dir + "/gone", install, false},
        {"versionNotNumeric", "abc", "client_macosx", dir, install, false},
        {"versionMissing", QVariant(), "client_macosx", dir, install, false},
        {"typeEmpty", 1234, "", dir, install, false},
        {"dirEmpty", 1234, "client_macosx", "", install, false},
    };
    // Each row rewrites the whole file, so the rows don't depend on each other's order.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeRecord(row.version, row.type, row.dir, row.ov3dir);
        // Sentinel values show whether get() touched its outputs: a rejected record must leave all
        // four as they were.
        int version = -1;
        QString type = "unchanged", readDir = "unchanged", ov3dir = "unchanged";
        EXPECT_EQ(UpdateIniData::get(&version, &type, &readDir, &ov3dir), row.valid);
        if (row.valid) {
            EXPECT_EQ(version, 1234);
            EXPECT_EQ(type, "client_macosx");
            EXPECT_EQ(readDir, dir);
            // ov3dir comes back as written, including the empty string of "emptyOv3dir", which
            // still counts as a valid record.
            EXPECT_EQ(ov3dir, row.ov3dir.toString());
        } else {
            EXPECT_EQ(version, -1);
            EXPECT_EQ(type + readDir + ov3dir, "unchangedunchangedunchanged");
        }
    }
    QFile::remove(installIni());
    // With no file at all get() reports false, and all-null output pointers are accepted.
    EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(UpdateIniDataTest, GetFillsOnlyTheGivenPointers)
{
    const QString dir = m_Tmp + "/orvane_temp_3";
    ASSERT_TRUE(QDir().mkdir(dir));
    // Arguments are version, dir, ov3dir, type; the dir has to exist for get() to accept the
    // record afterwards.
    ASSERT_TRUE(UpdateIniData::modify(77, dir, "/Apps/X.app/Contents/", "update_macosx"));
    QString readDir;
    // Only the dir pointer is given; the others stay null and the call still succeeds.
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, &readDir, nullptr));
    EXPECT_EQ(readDir, dir);
}

TEST_F(UpdateIniDataTest, ModifyReplacesTheRecordAndKeepsOtherGroups)
{
    // The stale "extra" key in group current checks that modify() overwrites the record's keys
    // without clearing the rest of the group.
    ASSERT_TRUE(writeBytes(installIni(), "[update]\nproxy=http://proxy.example:3128\nstreams=2\n"
                                         "[Channel]\nbeta=true\n"
                                         "[current]\nversion=1\nextra=kept\n"));
    const QString dir = m_Tmp + "/orvane_temp_0";
    ASSERT_TRUE(QDir().mkdir(dir));
    // The install path holds a non-ASCII letter and a space, to check that it survives QSettings
    // encoding unchanged.
    ASSERT_TRUE(UpdateIniData::modify(1234, dir, "/Apps/Ö x.app/Contents/", "client_macosx"));

    QSettings settings(installIni(), QSettings::IniFormat);
    EXPECT_EQ(settings.value("update/proxy").toString(), "http://proxy.example:3128");
    EXPECT_EQ(settings.value("update/streams").toInt(), 2);
    EXPECT_TRUE(settings.value("Channel/beta").toBool());
    EXPECT_EQ(settings.value("current/extra").toString(), "kept");
    EXPECT_EQ(settings.value("current/ov3dir").toString(), "/Apps/Ö x.app/Contents/");
    int version = 0;
    EXPECT_TRUE(UpdateIniData::get(&version, nullptr, nullptr, nullptr));
    EXPECT_EQ(version, 1234);
}

TEST_F(UpdateIniDataTest, ModifyReportsAFailedWrite)
{
    ASSERT_TRUE(QDir().mkdir(installIni())); // a directory cannot be written as a file
    EXPECT_FALSE(UpdateIniData::modify(1, m_Tmp, "", "client_macosx"));
    // The directory has to go, or every later write to installIni() would fail as well.
    QDir(installIni()).removeRecursively();
}

TEST_F(UpdateIniDataTest, ModifyTempIniCopiesTheRecordWithTheClientProductName)
{
    const QString target = m_Tmp + "/orvane_temp_0/SharedSupport";
    ASSERT_TRUE(QDir().mkpath(target));

    // No valid record: nothing is written.
    EXPECT_FALSE(UpdateIniData::modifyTempIni(target));
    EXPECT_FALSE(QFile::exists(target + "/update.ini"));

    // The record is stored with type update_macosx; the copy below must still say client_macosx,
    // so modifyTempIni sets the type rather than copying it.
    ASSERT_TRUE(UpdateIniData::modify(1234, m_Tmp + "/orvane_temp_0", "/Apps/É.app/Contents/",
                                      "update_macosx"));
    ASSERT_TRUE(UpdateIniData::modifyTempIni(target));
    QSettings copy(target + "/update.ini", QSettings::IniFormat);
    copy.beginGroup("current");
    EXPECT_EQ(copy.value("version").toInt(), 1234);
    EXPECT_EQ(copy.value("dir").toString(), m_Tmp + "/orvane_temp_0");
    EXPECT_EQ(copy.value("ov3dir").toString(), "/Apps/É.app/Contents/");
    EXPECT_EQ(copy.value("type").toString(), "client_macosx");
}

TEST_F(UpdateIniDataTest, ModifyTempIniCarriesTheUsersSettingsToStepTwo)
{
    const QString target = m_Tmp + "/orvane_temp_0/SharedSupport";
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(UpdateIniData::modify(7, m_Tmp + "/orvane_temp_0", "", "update_macosx"));
    {
        QSettings installed(installIni(), QSettings::IniFormat);
        installed.setValue("update/proxy", "http://proxy.lan:8080");
        installed.setValue("update/streams", 2);
        installed.setValue("Channel/alpha", "http://alpha.lan/files");
        installed.setValue("Channel/alphaRevno", 7);
    }
    ASSERT_TRUE(UpdateIniData::modifyTempIni(target));
    const QSettings copy(target + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(copy.value("update/proxy").toString(), "http://proxy.lan:8080");
    EXPECT_EQ(copy.value("update/streams").toInt(), 2);
    EXPECT_EQ(copy.value("Channel/alpha").toString(), "http://alpha.lan/files");
    EXPECT_EQ(copy.value("Channel/alphaRevno").toInt(), 7);
    EXPECT_EQ(copy.value("current/type").toString(), "client_macosx");
}

TEST_F(UpdateIniDataTest, RemoveRecordKeepsTheRestOfTheFile)
{
    struct Case {
        const char* name;
        bool settings;
    } cases[] = {{"settings stay", true}, {"nothing else: file goes", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh record written by modify().
        ASSERT_TRUE(UpdateIniData::modify(7, m_Tmp, "", "update_macosx"));
        if (c.settings)
            QSettings(installIni(), QSettings::IniFormat).setValue("Channel/beta", true);
        EXPECT_TRUE(UpdateIniData::removeRecord());
        EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
        // The file outlives removeRecord() only when another group is left in it; with just the
        // record it is deleted.
        EXPECT_EQ(QFile::exists(installIni()), c.settings);
        if (c.settings) {
            EXPECT_TRUE(QSettings(installIni(), QSettings::IniFormat).value("Channel/beta").toBool());
        }
        // Removing leftovers keeps the second case from seeing the first case's Channel group.
        QFile::remove(installIni());
    }
}

} // namespace
