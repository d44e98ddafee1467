// The detail words' one table (detail.h).
#include "detail.h"

namespace VOVAR {

#define PARLEY_DETAIL_WORD(word) #word,
const char* const kDetailWords[] = {PARLEY_DETAILS(PARLEY_DETAIL_WORD)};
#undef PARLEY_DETAIL_WORD

const std::size_t kDetailCount = sizeof kDetailWords / sizeof kDetailWords[0];

const char* detail_word(Detail detail) {
  const auto i = static_cast<std::size_t>(detail);
  // The table leaves out none, so resolve, value 1, sits at index 0; none and values past the end
  // give an empty string.
  return i == 0 || i > kDetailCount ? "" : kDetailWords[i - 1];
}

}  // namespace VOVAR
