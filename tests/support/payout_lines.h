// Values shared by the tests of the payout line form and of the validator.
// Header only.
#pragma once

#include <limits>

#include "workload/payout.h"

namespace zorvik::test {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The root of a batch without lines: the SHA-256 digest of nothing.
inline constexpr const char* kEmptyRoot =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The two worked example lines of the line form.
inline const workload::payoutLine kProv7{"prov-7", 12.5, 0.25, 12.75};
inline const workload::payoutLine kNode2{"node<2>", 1e-7, 0, 1e-7};

}  // namespace zorvik::test
