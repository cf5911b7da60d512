// Tests of the compressed file container: packing, unpacking, its failures and the discovery
// of executable elements.
#include <deltapatch/container.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/checksum.h"
#include "capturedlog.h"
#include "container/containerpack.h"
#include "lzma/lzma2blob.h"
#include "lzma2testhelpers.h"
#include "testfiles.h"
#include <deltapatch/programelements.h>

namespace deltapatch {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testing::blobOf;
using Messages = std::vector<std::string>;

// Copies the bytes the sink has written so far, from data() up to length().
Bytes bytesOf(const ByteSink& sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

// Appends `b` to the copy taken of `a`, so each `out = out + ...` in streamSet builds a new
// vector.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes each value as a varint in order, so each value may take one or more bytes.
Bytes varints(std::initializer_list<uint32_t> values)
{
    ByteSink sink;
    for (uint32_t v : values)
        sink.writeVarint32(v);
    return bytesOf(sink);
}

// Lays out a container by hand as three varints and then the payload: the magic, the checksum of
// the uncompressed `content`, and the directive. The checksum covers the content and not the
// payload, so a row can pair a valid checksum with a broken payload.
Bytes containerOf(uint32_t directive, const Bytes& content, const Bytes& payload)
{
    return varints({kContainerMagic, ContentChecksum(content.data(), content.size()), directive}) +
           payload;
}

// A serialised stream set that declares exactly these streams.
Bytes streamSet(const std::vector<Bytes>& streams)
{
    // The layout is the magic and the stream count, then every stream's size, then all stream
    // bodies back to back. For example, streamSet({Bytes{0}}) gives the magic, 1, 1 and then the
    // single byte 0.
    Bytes out = varints({kStreamSetMagic, static_cast<uint32_t>(streams.size())});
    for (const Bytes& s : streams)
        out = out + varints({static_cast<uint32_t>(s.size())});
    for (const Bytes& s : streams)
        out = out + s;
    return out;
}

// Gives deterministic bytes that vary without a short period. For i = 1, 7919 >> 1 = 3959, whose
// low byte is 0x77.
Bytes sampleContent(size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>((i * 7919) >> (i % 13));
    return out;
}

class ContainerTest : public testing::TempDirTest {
protected:
    // Overwrites `name` in the test directory and returns its full path, so the result can be
    // handed straight to the container calls.
    std::string writeFile(const std::string& name, const Bytes& data) const
    {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return path(name);
    }

    // Entries of the test's directory: temporary files left behind show up here.
    long entries() const { return std::distance(fs::directory_iterator(m_Dir), {}); }

    // Returns nullopt when the file cannot be opened, so a comparison with this result checks both
    // that the file is absent and what it holds.
    std::optional<Bytes> readFile(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        if (!in)
            return std::nullopt;
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
};

// Covers the empty file, a single byte, a small file and a large one, each packed with and without
// the executable attempt.
TEST_F(ContainerTest, PackThenUnpackRestoresTheFile)
{
    const Bytes contents[] = {{}, {0x42}, sampleContent(1000), sampleContent(300000)};
    for (const Bytes& content : contents) {
        for (bool tryDisassembly : {false, true}) {
            SCOPED_TRACE(std::to_string(content.size()) + " bytes, tryDisassembly " +
                         std::to_string(tryDisassembly));
            // Collects log messages for this iteration; a successful round trip must log nothing.
            CapturedLog log;
            const std::string in = writeFile("in", content);
            ASSERT_TRUE(PackContainer(in.c_str(), path("packed").c_str(), tryDisassembly));
            // Nothing is recognised as an executable yet, so both ways write the plain form.
            const Bytes packed = *readFile("packed");
            // The expected prefix: magic, checksum and the plain directive, with no payload.
            const Bytes header = containerOf(DIRECTIVE_PLAIN, content, {});
            // The packed file must be longer than the header, since even empty content gets a
            // compressed payload.
            ASSERT_GT(packed.size(), header.size());
            EXPECT_EQ(Bytes(packed.begin(), packed.begin() + long(header.size())), header);
            // Pins the first four packed bytes to fixed values independent of kContainerMagic, so
            // a change to the magic's encoding fails here.
            EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), (Bytes{0xE9, 0xAE, 0xA8, 0x3F}));

            ASSERT_TRUE(UnpackContainer(path("packed").c_str(), path("out").c_str()));
            EXPECT_TRUE(*readFile("out") == content);
            EXPECT_TRUE(log.messages().empty());
        }
    }
}

TEST_F(ContainerTest, TrailingBytesAreIgnored)
{
    const Bytes content = sampleContent(5000);
    // Four bytes follow the compressed blob; unpacking must still succeed and produce exactly the
    // content.
    writeFile("in", containerOf(DIRECTIVE_PLAIN, content, blobOf(content)) + Bytes{1, 2, 3, 0});
    ASSERT_TRUE(UnpackContainer(path("in").c_str(), path("out").c_str()));
    EXPECT_TRUE(*readFile("out") == content);
}

TEST_F(ContainerTest, FailedUnpackLeavesNoOutput)
{
    // The rows below build their files by hand from this content and its compressed blob.
    const Bytes content = sampleContent(2000);
    const Bytes blob = blobOf(content);
    Bytes longerThanStream = blob;
    longerThanStream[1] += 1; // the low group of the size varint: one byte more than the stream
    // Ten empty streams form a valid set that holds no encoded program.
    const Bytes emptySet = streamSet(std::vector<Bytes>(10));
    const struct {
        const char* name;
        std::optional<Bytes> file;
        Messages messages;
    } rows[] = {
        {"missing file", std::nullopt, {"could not open lzma file"}},
        {"empty file", Bytes{}, {"could not open lzma file"}},
        {"header cut short", Bytes{0xE9, 0xAE, 0xA8, 0x3F, 0x05}, {"could not read lzma header"}},
        {"wrong magic", varints({kContainerMagic + 1, 0, 1}) + blob, {"not lzma file"}},
        {"directive 0", containerOf(0, content, blob), {"Unknown preprocessing dirrective"}},
        {"directive 3", containerOf(3, content, blob), {"Unknown preprocessing dirrective"}},
        {"directive 1000", containerOf(1000, content, blob), {"Unknown preprocessing dirrective"}},
        {"no payload", containerOf(1, content, {}),
         {"Error read LZMA2 properties", "could not decompress file"}},
        {"stream shorter than declared", containerOf(1, content, longerThanStream),
         {"Error uncompressing data 0", "could not decompress file"}},
        {"flipped checksum bit",
         varints({kContainerMagic, ContentChecksum(content.data(), content.size()) ^ 0x100, 1}) +
             blob,
         {"crc mismatch"}},
        {"executable-aware, no payload", containerOf(2, content, {}),
         {"Error read LZMA2 properties", "could not decompress file"}},
        {"executable-aware, not a set", containerOf(2, content, blobOf({1, 2, 3})),
         {"could not init dif_and_dis set"}},
        {"executable-aware, no stream", containerOf(2, content, blobOf(streamSet({}))),
         {"dis_and_diff too small"}},
        {"executable-aware, diff only", containerOf(2, content, blobOf(streamSet({Bytes{0}}))),
         {"dis_and_diff too small"}},
        {"program source not a set",
         containerOf(2, content, blobOf(streamSet({Bytes{1, 2}, Bytes{0}}))),
         {"could not init program_source set"}},
        {"program source without a program",
         containerOf(2, content, blobOf(streamSet({emptySet, Bytes{0}}))),
         {"could not read encoded program"}},
    };
    // The updater unpacks over installed files: a failure must leave them as they were.
    for (bool installed : {false, true}) {
        // Each row runs twice: once into a fresh path and once over an existing "out" that must
        // survive the failure.
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (installed ? ", over an installed file" : ""));
            // The input file is reset for each row; the "missing file" row leaves it absent.
            fs::remove(path("in"));
            if (row.file)
                writeFile("in", *row.file);
            fs::remove(path("out"));
            if (installed)
                writeFile("out", Bytes{'o', 'l', 'd'});
            CapturedLog log;
            // Each row must fail and log exactly its messages, in order.
            EXPECT_FALSE(UnpackContainer(path("in").c_str(), path("out").c_str()));
            EXPECT_EQ(log.messages(), row.messages);
            EXPECT_EQ(readFile("out"), installed ? std::optional<Bytes>(Bytes{'o', 'l', 'd'})
                                                 : std::nullopt);
            // The directory may hold only the input, if the row has one, and the old output, if
            // one was installed. Any other entry is a leftover temporary file.
            EXPECT_EQ(entries(), long(row.file.has_value()) + long(installed))
                << "a temporary file stayed behind";
        }
    }
}

TEST_F(ContainerTest, UnwritableOutputFails)
{
    const Bytes content = sampleContent(100);
    writeFile("plain", content);
    writeFile("packed", containerOf(DIRECTIVE_PLAIN, content, blobOf(content)));
    // The parent directories do not exist, so no output file can be created there.
    const std::string missingDir = path("no/such/dir/out");
    CapturedLog log;
    EXPECT_FALSE(UnpackContainer(path("packed").c_str(), missingDir.c_str()));
    EXPECT_FALSE(PackContainer(path("plain").c_str(), missingDir.c_str(), false));
    // A missing input must fail before any output is created, which the last check confirms.
    EXPECT_FALSE(PackContainer(path("missing").c_str(), path("out").c_str(), false));
    // The three messages come in the order of the three calls above.
    EXPECT_EQ(log.messages(), (Messages{"could not write output file", "could not write output file",
                                        "could not open file"}));
    EXPECT_FALSE(fs::exists(path("out")));
}

// Runs in a child process: the file size limit stands in for a full disk.
[[noreturn]] void unpackWithFileSizeLimit(const std::string& in, const std::string& out)
{
    // With SIGXFSZ ignored, writing past the limit fails with an error instead of killing the
    // process, so the unpacker's own failure path runs.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit is 65536 bytes, well below the 200000 bytes the test unpacks.
    const rlimit limit{65536, 65536};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Exit code 3 tells a failed unpack apart from success (0) and from death by a signal. _exit
    // skips the child's exit handlers.
    _exit(UnpackContainer(in.c_str(), out.c_str()) ? 0 : 3);
}

// A file cut short by a full disk must not stay behind looking like a finished result, nor
// take the place of the file it was to replace.
TEST_F(ContainerTest, ShortWriteRemovesThePartialFile)
{
    const Bytes content = sampleContent(200000);
    writeFile("packed", containerOf(DIRECTIVE_PLAIN, content, blobOf(content)));
    for (bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "over an installed file" : "new file");
        fs::remove(path("out"));
        // The installed file is 70000 bytes, already over the child's limit. It was written by the
        // parent, so it exists intact and must come back unchanged.
        if (installed)
            writeFile("out", sampleContent(70000));
        // A death test runs the unpack in a child process, so the file size limit does not reach
        // the test process.
        EXPECT_EXIT(unpackWithFileSizeLimit(path("packed"), path("out")),
                    ::testing::ExitedWithCode(3), "");
        EXPECT_EQ(readFile("out"), installed ? std::optional<Bytes>(sampleContent(70000))
                                             : std::nullopt);
        // Only "packed" and, when installed, "out" may remain.
        EXPECT_EQ(entries(), installed ? 2 : 1) << "a temporary file stayed behind";
    }
}

// A pipe named as the output is written into, not replaced by a file.
TEST_F(ContainerTest, UnpackWritesIntoAPipe)
{
    const Bytes content = sampleContent(300000);
    writeFile("packed", containerOf(DIRECTIVE_PLAIN, content, blobOf(content)));
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer opens it. The reader therefore runs on
    // another thread, or the test would wait forever.
    std::future<Bytes> received = std::async(std::launch::async, [this] {
        std::ifstream in(path("pipe"), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    });
    EXPECT_TRUE(UnpackContainer(path("packed").c_str(), path("pipe").c_str()));
    // The reader sees the end of the data once the writer has closed the pipe.
    EXPECT_TRUE(received.get() == content);
    // The path is still a FIFO, so the output was not replaced by a renamed file.
    EXPECT_TRUE(fs::is_fifo(path("pipe")));
}

// The executable-aware form is kept only where its container is the smaller one; both forms
// unpack to the file.
TEST_F(ContainerTest, PackKeepsTheSmallerForm)
{
    const std::string files[] = {
        MACHO_FIXTURE_DIR "/app_v1",        MACHO_FIXTURE_DIR "/i386_v1",
        MACHO_FIXTURE_DIR "/universal_v1",  ELF_FIXTURE_DIR "/libx64_v1.so",
        ELF_FIXTURE_DIR "/libarm_v1.so",    PE_FIXTURE_DIR "/lib_i686_v1.dll",
        GENERATED_MACHO_DIR "/program.old",
    };
    size_t awareKept = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const Bytes content = testing::readFile(file);
        ASSERT_FALSE(content.empty()) << "missing fixture";
        ByteSink aware;
        // Packs the executable-aware form into memory, to compare its size with the plain
        // container written below.
        ASSERT_TRUE(PackExecutableAwareContainer(ByteSource(content.data(), content.size()), &aware));
        ASSERT_TRUE(PackContainer(file.c_str(), path("plain").c_str(), false));
        ASSERT_TRUE(PackContainer(file.c_str(), path("packed").c_str(), true));
        const Bytes plain = *readFile("plain");
        // The packed file must equal whichever of the two forms is strictly smaller; on a tie the
        // plain form is expected.
        const bool awareIsSmaller = aware.length() < plain.size();
        EXPECT_TRUE(*readFile("packed") == (awareIsSmaller ? bytesOf(aware) : plain));
        awareKept += awareIsSmaller ? 1 : 0;
        ASSERT_TRUE(UnpackContainer(path("packed").c_str(), path("out").c_str()));
        EXPECT_TRUE(*readFile("out") == content);
    }
    // Both outcomes occur among these files.
    EXPECT_GT(awareKept, 0u);
    // At least one fixture must keep each form, so neither branch of the choice goes untested.
    EXPECT_LT(awareKept, std::size(files));
}

// --- element discovery -----------------------------------------------------------------------

// The fake parser recognises ranges starting with "EX", a kind byte and a big-endian image
// length; the whole file (which starts with the universal magic) answers with `g_WholeFile`.
struct WholeFileAnswer {
    // Status, kind and image length returned when the whole file is asked about.
    PatchStatus status;
    ExecutableKind kind;
    size_t image;
};
// FakeDetect takes no context argument, so each row's whole-file answer reaches it through these
// globals.
WholeFileAnswer g_WholeFile;
// The whole-file call is recognised by pointer identity with the start of the row's buffer.
const uint8_t* g_FileStart = nullptr;

PatchStatus FakeDetect(const uint8_t* data, size_t length, ExecutableKind* kind, size_t* image)
{
    // A slice at offset 0 would also match here, but no row places one there.
    if (data == g_FileStart) {
        *kind = g_WholeFile.kind;
        *image = g_WholeFile.image;
        return g_WholeFile.status;
    }
    // Seven bytes are needed: "EX", the kind byte and a four-byte length.
    if (length < 7 || data[0] != 'E' || data[1] != 'X')
        return STATUS_INPUT_NOT_RECOGNIZED;
    *kind = static_cast<ExecutableKind>(data[2]);
    *image = size_t(data[3]) << 24 | size_t(data[4]) << 16 | size_t(data[5]) << 8 | data[6];
    return STATUS_OK;
}

void putBigEndian(Bytes* data, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        (*data)[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

TEST(ProgramElements, UniversalSlicesOrWholeFile)
{
    struct Slice {
        uint32_t offset;
        uint32_t size;
        ExecutableKind kind; // UNKNOWN: not an executable
        uint32_t image;      // 0: the slice size
    };
    using Element = std::tuple<size_t, size_t, int>;
    // The whole file answers as not recognised, so only slices can yield elements.
    const WholeFileAnswer notRecognised{STATUS_INPUT_NOT_RECOGNIZED, UNKNOWN, 0};
    const struct {
        const char* name;
        size_t length;
        uint32_t sliceCount;
        std::vector<Slice> slices;
        WholeFileAnswer whole;
        PatchStatus status;
        std::vector<Element> elements;
    } rows[] = {
        {"two slices", 8192, 2, {{4096, 2048, MACHO_X64, 0}, {6144, 2048, MACHO_X86, 100}},
         notRecognised, STATUS_OK, {{4096, 2048, MACHO_X64}, {6144, 2048, MACHO_X86}}},
        {"unrecognised slice skipped", 8192, 2, {{4096, 2048, UNKNOWN, 0}, {6144, 2048, MACHO_X64, 0}},
         notRecognised, STATUS_OK, {{6144, 2048, MACHO_X64}}},
        {"no slice recognised", 8192, 2, {{4096, 2048, UNKNOWN, 0}, {6144, 2048, UNKNOWN, 0}},
         {STATUS_OK, ELF_64_X64, 100}, STATUS_OK, {{0, 100, ELF_64_X64}}},
        {"slice past the end stops", 8192, 2, {{4096, 2048, MACHO_X64, 0}, {6144, 2049, MACHO_X64, 0}},
         {STATUS_OK, MACHO_X64, 8192}, STATUS_OK, {{4096, 2048, MACHO_X64}, {0, 8192, MACHO_X64}}},
        {"overlap stops", 8192, 2, {{4096, 2048, MACHO_X64, 0}, {6143, 100, MACHO_X64, 0}},
         notRecognised, STATUS_INPUT_NOT_RECOGNIZED, {}},
        {"image larger than its slice stops", 8192, 1, {{4096, 2048, MACHO_X64, 2049}},
         {STATUS_OK, MACHO_X64, 50}, STATUS_OK, {{0, 50, MACHO_X64}}},
        {"more than eight slices", 8192, 9, {{4096, 2048, MACHO_X64, 0}}, notRecognised,
         STATUS_INPUT_NOT_RECOGNIZED, {}},
        {"too short for a universal file", 4095, 1, {{1024, 1024, MACHO_X64, 0}}, notRecognised,
         STATUS_INPUT_NOT_RECOGNIZED, {}},
        {"detection error", 8192, 0, {}, {STATUS_DISASSEMBLY_FAILED, UNKNOWN, 0},
         STATUS_DISASSEMBLY_FAILED, {}},
        {"image past the end of the file", 8192, 0, {}, {STATUS_OK, MACHO_X64, 8193},
         STATUS_INPUT_NOT_RECOGNIZED, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The buffer is zero-filled, so a slice without an "EX" header reads as unrecognised.
        Bytes data(row.length, 0);
        putBigEndian(&data, 0, 0xCAFEBABE);
        // The slice count is written as given, even when it differs from the number of slice rows,
        // as in the nine-slice row.
        putBigEndian(&data, 4, row.sliceCount);
        for (size_t i = 0; i < row.slices.size(); ++i) {
            const Slice& s = row.slices[i];
            // Each slice entry takes 20 bytes after the 8-byte header, with its offset at byte 8
            // and its size at byte 12.
            putBigEndian(&data, 8 + 20 * i + 8, s.offset);
            putBigEndian(&data, 8 + 20 * i + 12, s.size);
            // The header is written only for slices meant as executables, and only when its seven
            // bytes fit in the file.
            if (s.kind != UNKNOWN && s.offset + 7 <= row.length) {
                data[s.offset] = 'E';
                data[s.offset + 1] = 'X';
                data[s.offset + 2] = static_cast<uint8_t>(s.kind);
                // An image of 0 stands for the slice's own size. In "two slices" the second header
                // declares 100 bytes, yet the expected element spans the slice's 2048 bytes.
                putBigEndian(&data, s.offset + 3, s.image ? s.image : s.size);
            }
        }
        // Set on every row, since each row allocates a new buffer.
        g_FileStart = data.data();
        g_WholeFile = row.whole;
        ProgramElements found;
        EXPECT_EQ(FindProgramElements(data.data(), data.size(), FakeDetect, &found), row.status);
        std::vector<Element> elements;
        // Elements are read only for rows expecting OK; failing rows compare against an empty
        // list.
        for (size_t i = 0; row.status == STATUS_OK && i < found.count; ++i)
            elements.emplace_back(found.items[i].offset, found.items[i].length, found.items[i].kind);
        EXPECT_EQ(elements, row.elements);
    }
}

} // namespace
} // namespace deltapatch
