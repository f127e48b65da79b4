#pragma once
// Shared holders of well-known SIDs. Copies of a holder share one SID; the last one frees it.

#include "platform/security_identifier.h"

#include <memory>
#include <optional>

typedef std::shared_ptr<void> SidHolder;

// The SID of the type, or an empty holder when it cannot be made.
SidHolder makeWellKnownSid(WELL_KNOWN_SID_TYPE type);
// Drops this holder's reference.
void releaseSid(SidHolder& sid);
// Same memory (also both empty), else same length and bytes; false when only one is empty.
bool equalSids(const SidHolder& a, const SidHolder& b);
