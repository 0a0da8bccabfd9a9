#include "dispatcher/answer_error.h"

#include <string>

namespace zorvik::dispatcher {

Error answerStatusError(std::string_view path, long status, std::string_view body,
                        std::uint64_t bodyLength) {
  constexpr std::size_t kShown = 512;
  (void)bodyLength;
  return Error(std::string(path) + ": " + std::to_string(status) + " " +
               std::string(body.substr(0, kShown)));
}

}  // namespace zorvik::dispatcher
