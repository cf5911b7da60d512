// Block diff section cursor: a window refilled from an LZMA2 blob reader as the replay moves on.
#include "blockdiff/blockdiffsection.h"

#include <algorithm>
#include <new>

namespace deltapatch {

void BlockDiffSection::initInPlace(const ByteSource& bytes)
{
    m_Window = bytes;
    m_Undecoded = 0;
    m_Decoded = false;
}

bool BlockDiffSection::open(const ByteSource& blob, uint64_t chunkUnpacked, size_t window,
                            bool holdMessages)
{
    m_Decoded = true;
    if (holdMessages)
        m_Reader.holdMessages();
    if (!m_Reader.open(blob))
        return false;
    m_Undecoded = std::min<uint64_t>(m_Reader.declared(), chunkUnpacked);
    // A short section needs no more than its own length.
    m_WindowSize =
        static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(window, m_Undecoded)));
    m_Buffer.reset(new (std::nothrow) uint8_t[m_WindowSize]);
    return m_Buffer != nullptr;
}

bool BlockDiffSection::refill()
{
    const size_t n = static_cast<size_t>(std::min<uint64_t>(m_WindowSize, m_Undecoded));
    if (!m_Reader.read(n, m_Buffer.get()))
        return false;
    m_Window.init(m_Buffer.get(), n);
    m_Undecoded -= n;
    return true;
}

bool BlockDiffSection::take(size_t wanted, const uint8_t** data, size_t* got)
{
    if (m_Window.empty() && m_Undecoded > 0 && !refill())
        return false;
    *got = std::min(wanted, m_Window.remaining());
    *data = m_Window.current();
    return m_Window.skip(*got);
}

bool BlockDiffSection::finish()
{
    m_Window = ByteSource();
    m_Undecoded = 0;
    return !m_Decoded || m_Reader.finish();
}

} // namespace deltapatch
