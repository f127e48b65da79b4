#include "kivrel/restore/models/SupportLogWriter.h"

namespace Ulvo {

static SupportLogWriter& writerSlot() {
    static SupportLogWriter writer;
    return writer;
}

void setSupportLogWriter(SupportLogWriter writer) {
    writerSlot() = std::move(writer);
}

const SupportLogWriter& supportLogWriter() {
    return writerSlot();
}

}  // namespace Ulvo
