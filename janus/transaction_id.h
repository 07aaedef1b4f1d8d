// Transaction ids that tie Janus replies to their requests.
#pragma once

#include <string>

namespace brevanta::janus {

// Twelve characters of [a-z0-9] from one process-wide generator; safe from any thread.
std::string makeTransactionId();

}  // namespace brevanta::janus
