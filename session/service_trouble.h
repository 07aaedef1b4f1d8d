// Why the studio's web service could not be asked, while the join loop keeps asking.
#pragma once

namespace brevanta {

enum class ServiceTrouble {
  none,
  noAnswer,     // nothing answered: refused, unreachable, timed out, or the answer broke off
  certificate,  // the TLS handshake failed or the service's certificate is not trusted
  serverFailed, // the service answered with a server error (5xx)
};

}  // namespace brevanta
