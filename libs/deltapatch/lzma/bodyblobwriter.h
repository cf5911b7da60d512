// LZMA2 blob of an ensemble patch body, compressed harder than the container's blobs: a body is
// mostly long runs of zero difference bytes, which the default settings cut into short matches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lzma/lzma2blob.h"
#include <deltapatch/streams.h>

namespace deltapatch {

// Literal context bits of WriteBodyLzma2Blob.
constexpr uint32_t kBodyLiteralContextBits = 1;

// Appends one LZMA2 blob (property byte, size varint32, raw LZMA2 stream) of the range, in the
// layout ReadLzma2Blob reads, with a dictionary of at most 4 MiB. False (logged) when the range
// is 2^32 bytes or more or the encoder fails.
bool WriteBodyLzma2Blob(const uint8_t* data, size_t length, ByteSink* sink);

// The settings WriteBodyLzma2Blob uses, for callers that vary one of them (the literal
// context bits) and keep the rest, the dictionary limit above all. A final diff that inserts
// much text (symbol names) gains from more context, sparse differences from none.
Lzma2Tuning BodyLzma2Tuning(uint32_t literalContextBits = kBodyLiteralContextBits);

// About the length of the body blob of `data` at the body settings with the given literal
// context bits: the blob of the data with every zero run cut to 64 bytes. Long zero runs cost
// next to nothing in a blob but most of the encoder's time, so this ranks diffs and settings
// in a fraction of the time. SIZE_MAX when the encoder fails.
size_t EstimateBodyBlobSize(const ByteSink& data, uint32_t literalContextBits);
size_t EstimateBodyBlobSize(const uint8_t* data, size_t length, uint32_t literalContextBits);

} // namespace deltapatch
