// SPDX-License-Identifier: MIT
// One libFuzzer target; VAV_FUZZ_ENTRY names the entry point of fuzzentries.h it drives.
#include "fuzzentries.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy, so that the bytes end in the terminating zero every QByteArray has.
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    FuzzEntry::VAV_FUZZ_ENTRY(input);
    return 0;
}
