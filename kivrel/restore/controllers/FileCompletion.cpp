// What becomes of one finished file of an online restore: requeued, restored or given up, decided from
// its error code alone, with the restore state it leads to and the agent's two failure counts.

#include <boost/exception/diagnostic_information.hpp>

#include <algorithm>
#include <ctime>

#include "kivrel/restore/controllers/RestoreAgent.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:restoreagent");

namespace {

std::shared_ptr<UserModel> userOf(const std::shared_ptr<RestoreModel>& model) {
    std::shared_ptr<PartnerModel> partner = model->getPartner().lock();
    return partner ? partner->getUser().lock() : nullptr;
}

// Marks the restore as having failures and enters the state unless it is there already. What follows a
// state change (the support log of a halt, above all) may fail, on a full disk say: the state stands, the
// failure is logged, and the completion goes on to place its file.
void enterState(const std::shared_ptr<RestoreModel>& model, int32_t state) {
    model->hasFailures = true;
    if (model->getState() == state) return;
    try {
        model->setState(state);
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "Error entering state " << state << " of restore " << model->getRestoreId()
                                 << ": " << boost::current_exception_diagnostic_information();
    }
}

// Gives the file's unit back however the completion leaves.
class UnitGuard {
public:
    explicit UnitGuard(InFlightUnits& units) : m_units(units) {}
    ~UnitGuard() { m_units.release(); }
    UnitGuard(const UnitGuard&) = delete;
    UnitGuard& operator=(const UnitGuard&) = delete;

private:
    InFlightUnits& m_units;
};

}  // namespace

void RestoreAgent::handleFileCompletion(RestoreFile& file, const std::shared_ptr<RestoreModel>& model,
                                        CompletionAction action) {
    QUARNEL_LOG_TRACE(g_log) << "in handleFileCompletion";
    UnitGuard unit(m_units);
    const std::string p = Quarnel::toUtf8(file.localPath);
    switch (action) {
        case REQUEUE:
            QUARNEL_LOG_TRACE(g_log) << "requeueing file: " << p;
            ++file.failureCount;
            model->requeueFile(file);
            break;
        case COMPLETE:
            QUARNEL_LOG_TRACE(g_log) << "marking file as restored: " << p;
            file.finishTime = currentTime();
            model->fileRestored(file);
            break;
        case SKIP:
            model->hasFailures = true;
            QUARNEL_LOG_TRACE(g_log) << "skipping file: " << p;
            ++file.failureCount;
            model->fileFailed(file);
            break;
    }
    QUARNEL_LOG_TRACE(g_log) << "leaving handleFileCompletion";
}

void RestoreAgent::fileRestoredCallback(RestoreFile file, std::shared_ptr<RestoreModel> model) {
    const std::string p = Quarnel::toUtf8(file.localPath);
    QUARNEL_LOG_TRACE(g_log) << "in fileRestoredCallback, file:" << p << ", error: "
                             << static_cast<int32_t>(file.lastError);
    // No exception may leave: it would stop the I/O manager that every download of every restore runs on.
    bool placed = false;
    const Place place = [&](CompletionAction action) {
        placed = true;
        handleFileCompletion(file, model, action);
    };
    try {
        decideCompletion(file, model, place);
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "Error completing file " << p << ": "
                                 << boost::current_exception_diagnostic_information();
        if (!placed) {
            // Back to the queue, to be tried again: a file in no list would hold its restore back for ever.
            try {
                handleFileCompletion(file, model, REQUEUE);
            } catch (...) {
                QUARNEL_LOG_ERROR(g_log) << "Error requeueing file " << p << ": "
                                         << boost::current_exception_diagnostic_information();
            }
        }
    }
    QUARNEL_LOG_TRACE(g_log) << "leaving fileRestoredCallback, file:" << p;
}

void RestoreAgent::decideCompletion(RestoreFile& file, const std::shared_ptr<RestoreModel>& model,
                                    const Place& place) {
    const std::string p = Quarnel::toUtf8(file.localPath);
    const std::string s = Quarnel::toUtf8(file.path);
    const int32_t code = static_cast<int32_t>(file.lastError);
    if (file.lastError != OxbraeErrorCode::AUTHENTICATION_ERROR) clearPermissionFailures();
    if (file.lastError != OxbraeErrorCode::SSL_PROTOCOL_ERROR) {
        std::lock_guard<std::mutex> guard(m_tlsLock);
        m_tlsFailures = 0;
    }
    const std::string error = "Error restoring file " + p;

    switch (file.lastError) {
        case OxbraeErrorCode::SUCCESS:
            QUARNEL_LOG_INFO(g_log) << "Successfully restored file " << p;
            place(COMPLETE);
            break;
        case OxbraeErrorCode::AUTHENTICATION_ERROR:
            onPermissionDenied(model, p, place);
            break;
        case OxbraeErrorCode::FILE_NOT_ON_SERVER:
            QUARNEL_LOG_INFO(g_log) << error << ": server could not find it (zephal path:" << s << ")";
            place(SKIP);
            break;
        case OxbraeErrorCode::SERVICE_UNAVAILABLE:
        case OxbraeErrorCode::RECEIVE_FAILED:
            QUARNEL_LOG_INFO(g_log) << error << ": Network ERROR; requeuing file";
            place(SKIP);
            break;
        case OxbraeErrorCode::FILE_HASH_FAILURE:
            QUARNEL_LOG_INFO(g_log) << error << ": could not decrypt (zephal path:" << s << ")";
            place(SKIP);
            break;
        case OxbraeErrorCode::NO_INTERNET_CONNECTION:
            QUARNEL_LOG_INFO(g_log) << error << ": network connection problem";
            enterState(model, NETWORK_ERROR);
            place(REQUEUE);
            break;
        case OxbraeErrorCode::INSIGNIFICANT_FILE:
            QUARNEL_LOG_INFO(g_log) << "Skipping file " << p
                                    << " : not a restorable file(resource fork, etc)";
            place(COMPLETE);
            break;
        case OxbraeErrorCode::DISK_MISSING:
            QUARNEL_LOG_INFO(g_log) << error << ": disk missing";
            model->hasFailures = true;
            place(REQUEUE);
            enterState(model, Ulvo::DISK_MISSING);
            break;
        case OxbraeErrorCode::ACCESS_DENIED:
        case OxbraeErrorCode::FILE_OPEN_ERROR:
            QUARNEL_LOG_INFO(g_log) << error << ": could not write to destination";
            if (m_environment->elevated) {
                place(SKIP);
            } else {
                enterState(model, Ulvo::ACCESS_DENIED);
                place(REQUEUE);
            }
            break;
        case OxbraeErrorCode::PATH_TOO_LONG:
        case OxbraeErrorCode::ENTRY_EXTRACTION_FAILED:
            // The destination takes other files: only this one is given up.
            QUARNEL_LOG_INFO(g_log) << error << ": the file system refused its name ("
                                    << (file.lastError == OxbraeErrorCode::PATH_TOO_LONG
                                            ? "too long"
                                            : "a folder or file of that name is in the way")
                                    << ")";
            place(SKIP);
            break;
        case OxbraeErrorCode::SSL_PROTOCOL_ERROR:
            onTlsFailure(model, p, place);
            break;
        case OxbraeErrorCode::FILE_EXISTS:
            QUARNEL_LOG_INFO(g_log) << "Skipping file " << p << ": the file already exists";
            model->countFileBytes(file);
            place(COMPLETE);
            break;
        case OxbraeErrorCode::PERSONAL_KEY_MISSING:
            onKeyMissing(model, p, place);
            break;
        case OxbraeErrorCode::WRITE_ERROR:
            QUARNEL_LOG_INFO(g_log) << error << ": IO ERROR; requeuing file";
            place(SKIP);
            break;
        case OxbraeErrorCode::DISK_FULL:
            QUARNEL_LOG_INFO(g_log) << error << ": disk full";
            model->hasFailures = true;
            place(REQUEUE);
            enterState(model, Ulvo::DISK_FULL);
            break;
        case OxbraeErrorCode::CANCELLED:
        case OxbraeErrorCode::ADAPTER_STOPPED:
            // A pause or stop ended the download, not a fault of the file: back to the queue as it was.
            QUARNEL_LOG_DEBUG(g_log) << error << ": oxbrae canceled";
            file.lastError = OxbraeErrorCode::SUCCESS;
            --file.failureCount;
            place(REQUEUE);
            break;
        default:
            QUARNEL_LOG_INFO(g_log) << error << ": unknown error: " << code;
            place(SKIP);
            break;
    }
}

void RestoreAgent::onPermissionDenied(const std::shared_ptr<RestoreModel>& model, const std::string& p,
                                      const Place& place) {
    std::shared_ptr<UserModel> user = userOf(model);
    if (user && user->ssoTokenObtained && user->password.empty()) {
        countPermissionFailure();
        if (permissionFailureCount() < std::min(model->getTotalFileCount(), 10)) {
            QUARNEL_LOG_INFO(g_log) << "Error restoring file " << p << ": permission denied, retrying";
            place(REQUEUE);
            return;
        }
    }
    QUARNEL_LOG_INFO(g_log) << "Error restoring file " << p << ": permission denied(bad password?)";
    enterState(model, AUTHENTICATION_FAILED);
    place(REQUEUE);
}

void RestoreAgent::onKeyMissing(const std::shared_ptr<RestoreModel>& model, const std::string& p,
                                const Place& place) {
    if (model->getState() == WRONG_PRIVATE_KEY) {
        place(REQUEUE);
        return;
    }
    const int32_t type = model->getEncryptionType(false);
    if (type == 0) {
        QUARNEL_LOG_INFO(g_log) << "Error decrypting file " << p << ": (default key) skipping for now";
        place(SKIP);
        return;
    }
    std::shared_ptr<UserModel> user = userOf(model);
    const bool hasKeys = user && !user->getUserKeys().empty();
    // Without a user the keys cannot be read: the file is given up like one tried with keys, and comes
    // back when the restore finishes.
    if (hasKeys || !user || type == RestoreModel::kUnknownEncryptionType) {
        if (privateKeyFailureCount() < std::min(model->getTotalFileCount(), 5)) {
            countPrivateKeyFailure();
            QUARNEL_LOG_INFO(g_log) << "Error decrypting file " << p << ": (private key) skipping for now";
            place(SKIP);
            return;
        }
    }
    QUARNEL_LOG_INFO(g_log) << "Error decrypting file " << p << ": personal key missing";
    enterState(model, WRONG_PRIVATE_KEY);
    place(REQUEUE);
    clearPrivateKeyFailures();
}

// A TLS failure may pass (a connection cut mid-handshake), so the file is tried again; one that repeats
// file after file is a certificate that does not verify, which no retry mends: the restore halts.
void RestoreAgent::onTlsFailure(const std::shared_ptr<RestoreModel>& model, const std::string& p,
                                const Place& place) {
    bool halt;
    {
        std::lock_guard<std::mutex> guard(m_tlsLock);
        halt = ++m_tlsFailures >= kTlsFailureLimit;
        if (halt) m_tlsFailures = 0;
    }
    if (!halt) {
        QUARNEL_LOG_INFO(g_log) << "Error restoring file " << p << ": SSL ERROR; requeuing file";
        place(REQUEUE);
        return;
    }
    QUARNEL_LOG_ERROR(g_log) << "Error restoring file " << p << ": SSL ERROR " << kTlsFailureLimit
                             << " times in a row (the storage service's certificate or TLS refused); restore halted";
    enterState(model, NETWORK_ERROR);
    place(REQUEUE);
}

void RestoreAgent::clearPrivateKeyFailures() {
    std::lock_guard<std::mutex> guard(m_privateKeyLock);
    QUARNEL_LOG_TRACE(g_log) << "clearing private key failure count";
    m_privateKeyFailures = 0;
}

int32_t RestoreAgent::privateKeyFailureCount() {
    std::lock_guard<std::mutex> guard(m_privateKeyLock);
    return m_privateKeyFailures;
}

void RestoreAgent::countPrivateKeyFailure() {
    std::lock_guard<std::mutex> guard(m_privateKeyLock);
    ++m_privateKeyFailures;
}

void RestoreAgent::clearPermissionFailures() {
    std::lock_guard<std::mutex> guard(m_permissionLock);
    m_permissionFailures = 0;
}

int32_t RestoreAgent::permissionFailureCount() {
    std::lock_guard<std::mutex> guard(m_permissionLock);
    return m_permissionFailures;
}

void RestoreAgent::countPermissionFailure() {
    std::lock_guard<std::mutex> guard(m_permissionLock);
    ++m_permissionFailures;
}

}  // namespace Ulvo
