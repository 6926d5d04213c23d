// SPDX-License-Identifier: BSD-2-Clause-Patent
// A picture of decoded stores in SVG: each store image drawn to scale as one bar, folded into rows
// for large stores, with the header, each record, free space, each data block with its variable's
// name, alignment gaps, deleted records and their data in their own colours, and the findings of
// `check` marked where they are. Labels that do not fit their element move to a callout below the
// row, so that the text is readable at any store size.
//
// Every drawn piece carries data-kind, data-start and data-end (its byte range [start, end)) and
// data-row; each store's group carries data-bytes-per-row, data-scale (pixels a byte) and
// data-bar-left, so that a reader can check positions against the decoder's offsets.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/coprocvar/store_decode.h"

namespace tool {

// Written as it is drawn: what the picture keeps aside until its size is known goes to temporary
// files once it is large.
void WriteStoreSvg(std::ostream& Svg, const std::vector<DecodedStore>& Stores);
std::string RenderStoreSvg(const std::vector<DecodedStore>& Stores);

}  // namespace tool
