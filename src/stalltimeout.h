// How long a transfer may go without data before it counts as stalled.
#pragma once

// Seconds without data after which a transfer counts as stalled: 16 (the downloads' sixteenth
// statistics poll), or the value of the environment variable OV3_STALL_SECONDS when it is a
// number of at least 2, so that tests of stalled servers need not wait that long.
int stallSeconds();
