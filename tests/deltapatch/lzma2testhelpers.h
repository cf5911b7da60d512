// LZMA2 blob helpers of the engine tests: a blob of given bytes, and where its raw stream starts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lzma/lzma2blob.h"
#include <deltapatch/streams.h>

namespace deltapatch {
namespace testing {

// `data` written as an LZMA2 blob with the writers' default settings.
inline std::vector<uint8_t> blobOf(const std::vector<uint8_t>& data)
{
    ByteSink sink;
    EXPECT_TRUE(WriteLzma2Blob(data.data(), data.size(), &sink));
    return std::vector<uint8_t>(sink.data(), sink.data() + sink.length());
}

// Offset of the raw LZMA2 stream inside a blob: property byte plus the size varint.
inline size_t lzma2StreamStart(const std::vector<uint8_t>& blob)
{
    size_t at = 1;
    while (blob[at] & 0x80)
        ++at;
    return at + 1;
}

} // namespace testing
} // namespace deltapatch
