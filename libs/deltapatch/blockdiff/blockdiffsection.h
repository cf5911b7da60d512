// One section of a block diff read front to back, in place or a decoded window at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lzma/lzma2blobreader.h"
#include <deltapatch/streams.h>

namespace deltapatch {

// Decoding a window at a time keeps a section as long as the new data from ever being held whole.
class BlockDiffSection {
public:
    BlockDiffSection() = default;
    BlockDiffSection(const BlockDiffSection&) = delete;
    BlockDiffSection& operator=(const BlockDiffSection&) = delete;

    // The section is `bytes`, read where they lie (borrowed).
    void initInPlace(const ByteSource& bytes);

    // The section is what the blob at `blob`'s position decodes to (its bytes are borrowed),
    // taken `window` bytes at a time. Its length is the smaller of the declared size and
    // `chunkUnpacked`, what the blob's chunk headers declare: a blob where they differ is broken
    // and fails finish(), and the smaller one bounds what reading it can really yield. With
    // `holdMessages` a failure keeps its message (heldMessage()) instead of logging it. False
    // when the blob's header fields are missing or the window cannot be had.
    bool open(const ByteSource& blob, uint64_t chunkUnpacked, size_t window, bool holdMessages);

    // Section bytes not yet taken.
    uint64_t remaining() const { return m_Window.remaining() + m_Undecoded; }

    // Takes the next bytes, at most `wanted` and at least one when wanted and remaining() are
    // not 0; `data` points at them until the next call. False when the blob fails to decode.
    bool take(size_t wanted, const uint8_t** data, size_t* got);

    // Decodes whatever the replay did not need and checks that the blob ends where it declares:
    // true when the whole blob was sound (always in place). No bytes can be taken after it.
    bool finish();

    // Blob bytes taken by a successful finish() of a decoded section.
    size_t consumed() const { return m_Reader.consumed(); }
    const std::string& heldMessage() const { return m_Reader.heldMessage(); }

private:
    bool refill();

    ByteSource m_Window;
    std::unique_ptr<uint8_t[]> m_Buffer;
    size_t m_WindowSize = 0;
    uint64_t m_Undecoded = 0; // section bytes the reader has not yet decoded
    bool m_Decoded = false;
    Lzma2BlobReader m_Reader{true};
};

} // namespace deltapatch
