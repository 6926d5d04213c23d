// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/block_buffer.h"

namespace tool {

BlockBuffer::int_type BlockBuffer::overflow(int_type Character) {
  sync();
  if (traits_type::eq_int_type(Character, traits_type::eof())) return traits_type::not_eof(Character);
  *pptr() = traits_type::to_char_type(Character);
  pbump(1);
  return Character;
}

int BlockBuffer::sync() {
  const bool Taken = Sink_(pbase(), static_cast<size_t>(pptr() - pbase()));
  setp(Block_, Block_ + sizeof(Block_));
  return Taken ? 0 : -1;
}

}  // namespace tool
