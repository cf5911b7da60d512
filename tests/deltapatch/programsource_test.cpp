// Tests of re-assembling a program source of the executable-aware container.
#include "container/programsource.h"

#include <gtest/gtest.h>

#include "capturedlog.h"
#include "programtesthelpers.h"

namespace deltapatch {
namespace {

using namespace deltapatch::testing;

// Each row serialises a stream set, asks AssembleProgramSource to append its assembly to a sink
// that already holds two bytes, and checks both the returned flag and the exact log messages.
TEST(ProgramSource, AppendsTheAssemblyOrLogsWhyNot)
{
    // One copy byte more than the single copy count of 2 consumes; the streams still read, but the
    // test expects assembly to refuse them.
    ProgramRows leftoverByte = smallProgram();
    leftoverByte.copyBytes.push_back(0);
    const struct {
        const char* name;
        Bytes source;
        bool ok;
        std::vector<std::string> messages;
    } rows[] = {
        {"valid", serialiseSet(writtenStreams(smallProgram())), true, {}},
        {"empty streams", serialiseSet(std::vector<Bytes>(10)), false,
         {"could not read encoded program"}},
        {"unassemblable", serialiseSet(writtenStreams(leftoverByte)), false,
         {"could not assemble program"}},
    };
    // Prefilling the sink shows that a successful assembly appends after these bytes instead of
    // replacing them.
    const Bytes before = {0x58, 0x59};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ByteSourceSet set;
        ASSERT_TRUE(set.init(row.source.data(), row.source.size()));
        ByteSink assembled;
        assembled.write(before.data(), before.size());
        // A fresh capture per row keeps one row's messages out of the next row's comparison; a
        // valid row must log nothing.
        CapturedLog log;
        EXPECT_EQ(AssembleProgramSource(&set, &assembled), row.ok);
        EXPECT_EQ(log.messages(), row.messages);
        if (!row.ok)
            continue;
        // The expected bytes come from assemble(), which also checks that the in-place reader
        // assembles the same program identically.
        const Assembled expected = assemble(smallProgram());
        Bytes whole = before;
        whole.insert(whole.end(), expected.bytes.begin(), expected.bytes.end());
        EXPECT_EQ(bytesOf(assembled), whole);
    }
}

} // namespace
} // namespace deltapatch
