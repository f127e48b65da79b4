#include "kivrel/restore/models/ListedFile.h"

#include "quarnel/string.h"

namespace Ulvo {

RestoreFile restoreFileFromListing(const Corvath::NamedObject& object) {
    RestoreFile file;
    file.path = Quarnel::toUtf16(object.fullpath);
    file.stime = 0;
    file.size = 0;
    const auto& byStime = object.versions.get<Corvath::NamedObject::ByStime>();
    if (!byStime.empty()) {
        const Corvath::NamedObject::Version& newest = *byStime.rbegin();
        file.stime = newest.stime;
        file.size = newest.size;
        file.format = newest.format;
    }
    return file;
}

}  // namespace Ulvo
