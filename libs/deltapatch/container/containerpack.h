// Compressed file container: the executable-aware encoding on its own, for the engine's tests.
#pragma once

#include <deltapatch/streams.h>

namespace deltapatch {

// Appends the container of `input` in the executable-aware form when an executable is found in
// it, whatever its size (PackContainer keeps it only when it is the smaller form); the plain
// form when nothing is recognised or the executable-aware form cannot be built. False (logged)
// when neither can be written.
bool PackExecutableAwareContainer(ByteSource input, ByteSink* sink);

} // namespace deltapatch
