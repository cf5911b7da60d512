// Install paths of replacement entries: installed name, prefix before the file name, bundle section.
#include "worklists.h"

#include <gtest/gtest.h>

namespace {

// One row of the table: the entry's section, name and installName, the prefix passed to
// installPath(), and the path expected.
struct InstallPathCase
{
    const char *section;
    const char *name;
    const char *installName;
    const char *prefix;
    const char *expected;
};

TEST(WorkLists, InstallPathTable)
{
    // installName, when set, replaces name, which drops the ._lzma2_ suffix; the prefix goes in
    // front of the last path component, so "a/b/c" with "p" gives "a/b/pc"; common_client entries
    // go under SharedSupport/.
    const InstallPathCase cases[] = {
        {"bin", "x.dylib", "", "", "x.dylib"},
        {"bin", "x.dylib._lzma2_", "x.dylib", "", "x.dylib"},
        {"bin", "a/b/c", "", "p", "a/b/pc"},
        {"bin", "c", "", "p", "pc"},
        {"bin", "a/b/c._lzma2_", "a/b/c", "_ov3_old_", "a/b/_ov3_old_c"},
        {"common_client", "update.app/Contents/MacOS/update", "", "",
         "SharedSupport/update.app/Contents/MacOS/update"},
        {"common_client", "a/c", "", "p", "SharedSupport/a/pc"},
        // The bundle section is matched exactly.
        {"Common_client", "a/c", "", "", "a/c"},
        {"common_client2", "c", "", "", "c"},
        {"bin", "Frameworks/Ä b.dylib", "", "", "Frameworks/Ä b.dylib"},
    };
    for (const InstallPathCase &c : cases) {
        ReplaceData data;
        data.section = QString::fromUtf8(c.section);
        data.name = QString::fromUtf8(c.name);
        data.installName = QString::fromUtf8(c.installName);
        EXPECT_EQ(data.installPath(QString::fromUtf8(c.prefix)), QString::fromUtf8(c.expected))
            << c.section << " " << c.name << " " << c.installName << " " << c.prefix;
    }
}

// One entry goes into each of the five lists; clear() must leave all of them empty.
TEST(WorkLists, ClearEmptiesEveryList)
{
    WorkLists lists;
    lists.downloads.append(FileData{"s", "n", "h", 1});
    lists.replacements.append(ReplaceData{});
    lists.deletions.append(DeleteData{"p", true});
    lists.preInstall.append(PrePostInstallData{"c", {"a"}, true});
    lists.postInstall.append(PrePostInstallData{"c", {}, false});
    lists.clear();
    EXPECT_TRUE(lists.downloads.isEmpty() && lists.replacements.isEmpty() &&
                lists.deletions.isEmpty() && lists.preInstall.isEmpty() &&
                lists.postInstall.isEmpty());
}

} // namespace
