// Packages the tests build: a GHW7 package for the province path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// Deterministic bytes (ZK_Builder_fillPattern).
std::vector<uint8_t> pattern(size_t n, uint32_t seed);

// Writes to `path` a GHW7 package (502 layout, voice set 3, GPS set 3) whose
// national GPS set does not fit an 8 MiB device beside the rest, with a
// province region of `counts[i]` 16-byte records for ProvinceTable index i
// (0: the province is absent). Province i's records are pattern(16 * n, 100 + i).
// Returns the path, or empty when the builder failed.
std::string provincePackage(const std::string& path, const std::vector<uint32_t>& counts);
// The same with 200 + 10 * i records for every province.
std::string provincePackage(const std::string& path);

} // namespace testutil
