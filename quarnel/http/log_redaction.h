#pragma once
// Copies of requests, responses and URIs that are safe to write to a log: the credentials of every
// authorization scheme, credential-bearing query parameters and header fields, and URI user-info are
// replaced. The request logger writes these copies with the ordinary writers.

#include "quarnel/http/http.h"

namespace Quarnel {
namespace HTTP {

// Whether a query parameter or extension header of this name carries a secret.
bool isCredentialName(const std::string& name);

URI redactedForLog(const URI& uri);
Request redactedForLog(const Request& request);
Response redactedForLog(const Response& response);

}  // namespace HTTP
}  // namespace Quarnel
