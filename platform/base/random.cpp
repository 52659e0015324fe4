/*
 * Builds random text from 62 letters and digits with libsodium, set up once on first use.
 */
#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include "platform/base/system.hpp"

namespace lumo::platform {

std::string random_alnum(std::size_t count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no randomness: nothing safe to do
  });
  std::string out(count, '\0');
  // The array's size includes the ending null, hence 63 - 1, indexes 0 to 61.
  for (auto& c : out) c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return out;
}

}  // namespace lumo::platform
