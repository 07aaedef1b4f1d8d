/*
 * Builds an id by drawing a random number for each character, modulo the 36 letters and digits.
 */
#include "janus/transaction_id.h"

#include "platform/random.h"

namespace brevanta::janus {

std::string makeTransactionId() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id;
  id.reserve(12);
  for (int i = 0; i < 12; ++i) id.push_back(kAlphabet[randomUint64() % 36]);
  return id;
}

}  // namespace brevanta::janus
