// Tests of the Mach-O parser and the executable-aware container on linked images: x86-64
// executables and dylibs, synthetic 32-bit images and universal files pairing the two.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "capturedlog.h"
#include "container/containerpack.h"
#include "container/programsource.h"
#include "lzma/lzma2blob.h"
#include "machotesthelpers.h"
#include "parsers/executabledetection.h"
#include "testfiles.h"
#include <deltapatch/container.h>

namespace deltapatch {
namespace {

using namespace deltapatch::testing;
using Bytes = std::vector<uint8_t>;

std::string fixturePath(const std::string& name)
{
    return std::string(OV3_BINARY_DIR) + "/tests/deltapatch/macho_fixtures/" + name;
}

// Combines four bytes most significant first, the byte order of a universal file's header; for
// example, CA FE BA BE gives 0xCAFEBABE. It does no bounds check, so `at + 4` must not exceed the
// vector's size.
uint32_t bigEndian32(const Bytes& bytes, size_t at)
{
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 |
           uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

// Copies bytes [offset, offset + length), so the range must lie inside `bytes`. The tests use it
// to compare against only the length that detection reports, not the whole file.
Bytes prefix(const Bytes& bytes, size_t offset, size_t length)
{
    return Bytes(bytes.begin() + long(offset), bytes.begin() + long(offset + length));
}

// One image's byte range inside a file: a slice of a universal file, or a whole thin file.
struct Slice {
    size_t offset;
    size_t size;
};

// The slices a universal file lists, or the whole file for a thin one.
std::vector<Slice> slicesOf(const Bytes& file)
{
    // A first word other than the universal magic means a thin image, which is returned as one
    // slice covering the file.
    if (bigEndian32(file, 0) != 0xCAFEBABE)
        return {{0, file.size()}};
    std::vector<Slice> slices;
    // After the 8-byte header (magic, then the slice count), each slice has a 20-byte entry whose
    // third and fourth words are its offset and size; for i = 1, the offset word is at 8 + 20 + 8
    // = 36.
    for (uint32_t i = 0; i < bigEndian32(file, 4); ++i)
        slices.push_back({bigEndian32(file, 8 + 20 * i + 8), bigEndian32(file, 8 + 20 * i + 12)});
    return slices;
}

TEST(MachoFixtures, ThinImagesAreDetectedAndReassembledByteForByte)
{
    // __LINKEDIT has no sections, so a 64-bit image ends with the last segment that has some;
    // the 32-bit images keep every segment.
    const struct {
        const char* name;
        ExecutableKind kind;
        // A lower bound on the rel32 references that the parser must find, not an exact count.
        size_t minRel32s;
        // True when the detected length equals the file size; false when the image is cut before
        // its end.
        bool wholeFile;
    } rows[] = {
        {"app_v1", MACHO_X64, 15, false},
        {"app_v2", MACHO_X64, 15, false},
        {"libfixture_v1.dylib", MACHO_X64, 5, false},
        {"libfixture_v2.dylib", MACHO_X64, 5, false},
        {"i386_v1", MACHO_X86, 12, true}, // a call and a je in each of six functions
        {"i386_v2", MACHO_X86, 14, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes image = readFile(fixturePath(row.name));
        ASSERT_FALSE(image.empty()) << "missing fixture";
        ExecutableKind kind = UNKNOWN;
        size_t length = 0;
        ASSERT_EQ(DetectExecutable(image.data(), image.size(), &kind, &length), STATUS_OK);
        EXPECT_EQ(kind, row.kind);
        // The 64-bit images report a length below the file size, while the 32-bit ones cover the
        // whole file.
        EXPECT_EQ(length == image.size(), row.wholeFile);
        ASSERT_LE(length, image.size());

        std::unique_ptr<DisassembledProgram> program;
        ASSERT_EQ(ParseExecutable(image.data(), image.size(), &program), STATUS_OK);
        EXPECT_GE(rel32sOf(*program).size(), row.minRel32s);
        // No abs32 references or relocation tables: the assembly is the image itself.
        EXPECT_TRUE(program->abs32Labels().empty());
        // Only the detected prefix has to come back byte for byte; bytes after `length` are not
        // part of the program.
        EXPECT_TRUE(reassemble(program.get()) == prefix(image, 0, length));
    }
    // A universal file is not one executable, so DetectExecutable rejects it. The container test
    // below handles its slices one by one.
    const Bytes universal = readFile(fixturePath("universal_v1"));
    ExecutableKind kind = MACHO_X64;
    size_t length = 1;
    EXPECT_EQ(DetectExecutable(universal.data(), universal.size(), &kind, &length),
              STATUS_INPUT_NOT_RECOGNIZED);
}

class MachoContainer : public TempDirTest {};

// Reads a packed container's header and payload; the payload's streams stay in `payload`.
void readDisAndDiff(const Bytes& packed, ByteSink* payload, uint32_t* directive)
{
    // The container header is three varints in this order: magic, checksum, directive. An ASSERT
    // failure here returns only from this helper, so the caller checks `directive` itself.
    ByteSource source(packed.data(), packed.size());
    uint32_t magic = 0;
    uint32_t checksum = 0;
    ASSERT_TRUE(source.readVarint32(&magic) && source.readVarint32(&checksum) &&
                source.readVarint32(directive));
    EXPECT_EQ(magic, kContainerMagic);
    // Only a disassemble-and-diff container has an LZMA2 blob to read; for any other directive,
    // `payload` stays empty.
    if (*directive == DIRECTIVE_DIS_AND_DIFF) {
        ASSERT_TRUE(ReadLzma2Blob(&source, payload));
    }
}

TEST_F(MachoContainer, PacksExecutablesAsProgramsAndUnpacksThemExactly)
{
    const struct {
        const char* name;
        std::vector<std::string> detected;
    } rows[] = {
        {"app_v1", {"detected MACHO_X64"}},
        {"libfixture_v2.dylib", {"detected MACHO_X64"}},
        {"i386_v1", {"detected MACHO_X86"}},
        {"universal_v1", {"detected MACHO_X64", "detected MACHO_X86"}},
        {"universal_v2", {"detected MACHO_X64", "detected MACHO_X86"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes file = readFile(fixturePath(row.name));
        ASSERT_FALSE(file.empty()) << "missing fixture";
        CapturedLog log;
        ByteSink packed;
        ASSERT_TRUE(PackExecutableAwareContainer(ByteSource(file.data(), file.size()), &packed));
        // Each detected program logs one debug line, in slice order, so a universal file gives the
        // x64 message before the x86 one.
        EXPECT_EQ(log.messages(LogLevel_DEBUG), row.detected);
        EXPECT_TRUE(log.messages(LogLevel_ERROR).empty());
        // The packed bytes go to disk because readDisAndDiff and UnpackContainer both read them
        // back by path.
        testing::writeFile(path("packed"), Bytes(packed.data(), packed.data() + packed.length()));

        ByteSink payload;
        uint32_t directive = 0;
        readDisAndDiff(readFile(path("packed")), &payload, &directive);
        ASSERT_EQ(directive, uint32_t(DIRECTIVE_DIS_AND_DIFF));
        // One program source per slice, in slice order, then the diff.
        ByteSourceSet outer;
        ASSERT_TRUE(outer.init(payload.data(), payload.length()));
        const std::vector<Slice> slices = slicesOf(file);
        // The payload holds one stream per slice plus a final diff stream.
        ASSERT_EQ(outer.count(), slices.size() + 1);
        for (size_t i = 0; i < slices.size(); ++i) {
            ByteSourceSet program;
            // Each per-slice stream is itself a set of streams, which AssembleProgramSource turns
            // back into image bytes.
            ASSERT_TRUE(program.init(*outer.stream(i)));
            ByteSink assembled;
            ASSERT_TRUE(AssembleProgramSource(&program, &assembled));
            ExecutableKind kind = UNKNOWN;
            size_t length = 0;
            // Each slice is detected again so that the assembled bytes are compared with that
            // slice's detected prefix only.
            ASSERT_EQ(DetectExecutable(file.data() + slices[i].offset, slices[i].size, &kind,
                                       &length),
                      STATUS_OK);
            EXPECT_TRUE(Bytes(assembled.data(), assembled.data() + assembled.length()) ==
                        prefix(file, slices[i].offset, length));
        }

        // Unpacking must restore the whole original file, including the bytes that lie outside
        // every detected length.
        ASSERT_TRUE(UnpackContainer(path("packed").c_str(), path("unpacked").c_str()));
        EXPECT_TRUE(readFile(path("unpacked")) == file);
    }
}

} // namespace
} // namespace deltapatch
