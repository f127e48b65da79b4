#pragma once
// A file the storage service listed, as a restore's file record: the expander makes one of every listed
// object it restores.

#include "corvath/named_object.h"
#include "kivrel/restore/controllers/RestoreFile.h"

namespace Ulvo {

// The object's path (UTF-8 on the service) and the stime, size and format code of its newest version;
// every other field at its start value. An object listed without versions gives stime 0 and size 0.
RestoreFile restoreFileFromListing(const Corvath::NamedObject& object);

}  // namespace Ulvo
