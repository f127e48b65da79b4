#include "kivrel/restore/models/LocalFileDecoder.h"

#include <cstdio>
#include <unistd.h>

#include "corvath/nimbal/wire_format.h"
#include "corvath/vbi/rebase.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "platform/path.h"
#include "quarnel/log.h"
#include "quarnel/streams/file.h"
#include "quarnel/streams/null.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:restoremodel");

// Rebuilds the patch read from source into `rebuilt` and puts it in place of `target`; throws on failure,
// leaving no rebuilt file behind.
static void rebuildInPlace(const Quarnel::Stream::ptr& source, const std::string& target, const std::string& rebuilt,
                           const std::string& material) {
    try {
        source->seek(0);
        auto out = std::make_shared<Quarnel::FileStream>(rebuilt, Quarnel::FileStream::READWRITE,
                                                         Quarnel::FileStream::CREATE_ALWAYS);
        Corvath::VBI::rebase(Quarnel::NullStream::get(), source, out, material);
        out->close();
        if (::rename(rebuilt.c_str(), target.c_str()) != 0) throw std::runtime_error("rename failed");
    } catch (...) {
        ::unlink(rebuilt.c_str());
        throw;
    }
}

bool decodeLocalFile(const std::shared_ptr<RestoreModel>& model, const std::shared_ptr<RestoreFile>& file,
                     const Quarnel::Stream::ptr& source, const std::wstring& tempPath,
                     const std::vector<LocalKeySet>& keySets, bool encoded) {
    if (!encoded) return true;
    std::string target;
    if (Platform::nativePath(tempPath.c_str(), target)) {
        const std::string rebuilt = target + ".decoded";
        for (auto set = keySets.rbegin(); set != keySets.rend(); ++set) {
            try {
                rebuildInPlace(source, target, rebuilt, set->material);
                return true;
            } catch (const Corvath::Nimbal::CorruptedChunk&) {
                QUARNEL_LOG_TRACE(g_log) << "VBI decode failed with CorruptedChunk exception, " << target;
            } catch (const Corvath::Nimbal::BadPatchFormat&) {
                QUARNEL_LOG_TRACE(g_log) << "VBI decode failed with BadPatchFormat exception, " << target;
            } catch (...) {
                QUARNEL_LOG_TRACE(g_log) << "VBI decode failed, " << target;
            }
            // Not a patch under this key: the entry may be the whole file enciphered.
            if (file->size % 8 == 0) {
                try {
                    if (Corvath::KeyManager::reDecryptFile(target, 0, set->keys, false) >= 0) return true;
                } catch (...) {
                    QUARNEL_LOG_TRACE(g_log) << "decrypting in place failed, " << target;
                }
            }
        }
    }
    model->hasFailures = true;
    file->failureCount += 1;
    file->lastError = OxbraeErrorCode::PERSONAL_KEY_MISSING;
    model->fileFailed(*file);
    return false;
}

}  // namespace Ulvo
