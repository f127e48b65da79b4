#pragma once
// The last step of a local restore's file (archive, files to decrypt, shipped drive): an entry stored with
// private encryption is a patch whose chunks only the user's key opens. It is rebuilt beside its temporary
// file with each of the kind's key sets in turn, and the rebuilt file replaces the temporary one; the data
// is streamed, never held whole in memory.

#include <memory>
#include <string>
#include <vector>

#include "corvath/key_manager.h"
#include "kivrel/restore/controllers/RestoreFile.h"
#include "quarnel/streams/stream.h"

namespace Ulvo {

class RestoreModel;

// One set of keys to try: the key schedules for decrypting the whole file in place, and the key material
// the patch reader takes.
struct LocalKeySet {
    Corvath::KeyManager::EncryptionKeys keys;
    std::string material;
};

// True when the temporary file holds the plain data: nothing to do (not encoded), or a key set decoded it.
// Otherwise the file is failed on the model with the key error (PERSONAL_KEY_MISSING) and its failure
// count raised; the temporary file is left as it was. source reads the temporary file at tempPath.
bool decodeLocalFile(const std::shared_ptr<RestoreModel>& model, const std::shared_ptr<RestoreFile>& file,
                     const Quarnel::Stream::ptr& source, const std::wstring& tempPath,
                     const std::vector<LocalKeySet>& keySets, bool encoded);

}  // namespace Ulvo
