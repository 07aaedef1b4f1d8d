// Why the studio's web service could not be asked, while the join loop keeps asking.
#pragma once

namespace brevanta {

enum class ServiceTrouble {
  none,
  noAnswer,     // nothing answered: refused, unreachable, timed out, reset, another protocol, or the answer broke off
  certificate,  // the service's certificate could not be verified
  serverFailed, // the service answered with a server error (5xx)
};

}  // namespace brevanta
