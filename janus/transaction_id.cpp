#include "janus/transaction_id.h"

#include <mutex>
#include <random>

namespace brevanta::janus {

std::string makeTransactionId() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::mutex m;
  static std::mt19937_64 generator{std::random_device{}()};
  std::string id;
  id.reserve(12);
  std::lock_guard<std::mutex> lock(m);
  for (int i = 0; i < 12; ++i) id.push_back(kAlphabet[generator() % 36]);
  return id;
}

}  // namespace brevanta::janus
