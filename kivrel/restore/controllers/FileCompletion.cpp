// What becomes of one finished file of an online restore: requeued, restored or given up, decided from
// its error code alone, with the restore state it leads to and the agent's two failure counts.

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

// Marks the restore as having failures and enters the state unless it is there already.
void enterState(const std::shared_ptr<RestoreModel>& model, int32_t state) {
    model->hasFailures = true;
    if (model->getState() != state) model->setState(state);
}

}  // namespace

void RestoreAgent::handleFileCompletion(RestoreFile& file, const std::shared_ptr<RestoreModel>& model,
                                        CompletionAction action) {
    QUARNEL_LOG_TRACE(g_log) << "in handleFileCompletion";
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
    m_units.release();
    QUARNEL_LOG_TRACE(g_log) << "leaving handleFileCompletion";
}

void RestoreAgent::fileRestoredCallback(RestoreFile file, std::shared_ptr<RestoreModel> model) {
    const std::string p = Quarnel::toUtf8(file.localPath);
    const std::string s = Quarnel::toUtf8(file.path);
    const int32_t code = static_cast<int32_t>(file.lastError);
    QUARNEL_LOG_TRACE(g_log) << "in fileRestoredCallback, file:" << p << ", error: " << code;
    if (file.lastError != OxbraeErrorCode::AUTHENTICATION_ERROR) clearPermissionFailures();
    if (file.lastError != OxbraeErrorCode::SSL_PROTOCOL_ERROR) {
        std::lock_guard<std::mutex> guard(m_tlsLock);
        m_tlsFailures = 0;
    }
    const std::string error = "Error restoring file " + p;

    switch (file.lastError) {
        case OxbraeErrorCode::SUCCESS:
            QUARNEL_LOG_INFO(g_log) << "Successfully restored file " << p;
            handleFileCompletion(file, model, COMPLETE);
            break;
        case OxbraeErrorCode::AUTHENTICATION_ERROR:
            onPermissionDenied(file, model, p);
            break;
        case OxbraeErrorCode::FILE_NOT_ON_SERVER:
            QUARNEL_LOG_INFO(g_log) << error << ": server could not find it (zephal path:" << s << ")";
            handleFileCompletion(file, model, SKIP);
            break;
        case OxbraeErrorCode::SERVICE_UNAVAILABLE:
        case OxbraeErrorCode::RECEIVE_FAILED:
            QUARNEL_LOG_INFO(g_log) << error << ": Network ERROR; requeuing file";
            handleFileCompletion(file, model, SKIP);
            break;
        case OxbraeErrorCode::FILE_HASH_FAILURE:
            QUARNEL_LOG_INFO(g_log) << error << ": could not decrypt (zephal path:" << s << ")";
            handleFileCompletion(file, model, SKIP);
            break;
        case OxbraeErrorCode::NO_INTERNET_CONNECTION:
            QUARNEL_LOG_INFO(g_log) << error << ": network connection problem";
            enterState(model, NETWORK_ERROR);
            handleFileCompletion(file, model, REQUEUE);
            break;
        case OxbraeErrorCode::INSIGNIFICANT_FILE:
            QUARNEL_LOG_INFO(g_log) << "Skipping file " << p
                                    << " : not a restorable file(resource fork, etc)";
            handleFileCompletion(file, model, COMPLETE);
            break;
        case OxbraeErrorCode::DISK_MISSING:
            QUARNEL_LOG_INFO(g_log) << error << ": disk missing";
            model->hasFailures = true;
            handleFileCompletion(file, model, REQUEUE);
            enterState(model, Ulvo::DISK_MISSING);
            break;
        case OxbraeErrorCode::ACCESS_DENIED:
        case OxbraeErrorCode::FILE_OPEN_ERROR:
            QUARNEL_LOG_INFO(g_log) << error << ": could not write to destination";
            if (m_environment->elevated) {
                handleFileCompletion(file, model, SKIP);
            } else {
                enterState(model, Ulvo::ACCESS_DENIED);
                handleFileCompletion(file, model, REQUEUE);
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
            handleFileCompletion(file, model, SKIP);
            break;
        case OxbraeErrorCode::SSL_PROTOCOL_ERROR:
            onTlsFailure(file, model, p);
            break;
        case OxbraeErrorCode::FILE_EXISTS:
            QUARNEL_LOG_INFO(g_log) << "Skipping file " << p << ": the file already exists";
            model->countFileBytes(file);
            handleFileCompletion(file, model, COMPLETE);
            break;
        case OxbraeErrorCode::PERSONAL_KEY_MISSING:
            onKeyMissing(file, model, p);
            break;
        case OxbraeErrorCode::WRITE_ERROR:
            QUARNEL_LOG_INFO(g_log) << error << ": IO ERROR; requeuing file";
            handleFileCompletion(file, model, SKIP);
            break;
        case OxbraeErrorCode::DISK_FULL:
            QUARNEL_LOG_INFO(g_log) << error << ": disk full";
            model->hasFailures = true;
            handleFileCompletion(file, model, REQUEUE);
            enterState(model, Ulvo::DISK_FULL);
            break;
        case OxbraeErrorCode::CANCELLED:
        case OxbraeErrorCode::ADAPTER_STOPPED:
            // A pause or stop ended the download, not a fault of the file: back to the queue as it was.
            QUARNEL_LOG_DEBUG(g_log) << error << ": oxbrae canceled";
            file.lastError = OxbraeErrorCode::SUCCESS;
            --file.failureCount;
            handleFileCompletion(file, model, REQUEUE);
            break;
        default:
            QUARNEL_LOG_INFO(g_log) << error << ": unknown error: " << code;
            handleFileCompletion(file, model, SKIP);
            break;
    }
    QUARNEL_LOG_TRACE(g_log) << "leaving fileRestoredCallback, file:" << p;
}

void RestoreAgent::onPermissionDenied(RestoreFile& file, const std::shared_ptr<RestoreModel>& model,
                                      const std::string& p) {
    std::shared_ptr<UserModel> user = userOf(model);
    if (user && user->ssoTokenObtained && user->password.empty()) {
        countPermissionFailure();
        if (permissionFailureCount() < std::min(model->getTotalFileCount(), 10)) {
            QUARNEL_LOG_INFO(g_log) << "Error restoring file " << p << ": permission denied, retrying";
            handleFileCompletion(file, model, REQUEUE);
            return;
        }
    }
    QUARNEL_LOG_INFO(g_log) << "Error restoring file " << p << ": permission denied(bad password?)";
    enterState(model, AUTHENTICATION_FAILED);
    handleFileCompletion(file, model, REQUEUE);
}

void RestoreAgent::onKeyMissing(RestoreFile& file, const std::shared_ptr<RestoreModel>& model,
                                const std::string& p) {
    if (model->getState() == WRONG_PRIVATE_KEY) {
        handleFileCompletion(file, model, REQUEUE);
        return;
    }
    const int32_t type = model->getEncryptionType(false);
    if (type == 0) {
        QUARNEL_LOG_INFO(g_log) << "Error decrypting file " << p << ": (default key) skipping for now";
        handleFileCompletion(file, model, SKIP);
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
            handleFileCompletion(file, model, SKIP);
            return;
        }
    }
    QUARNEL_LOG_INFO(g_log) << "Error decrypting file " << p << ": personal key missing";
    model->hasFailures = true;
    model->setState(WRONG_PRIVATE_KEY);
    handleFileCompletion(file, model, REQUEUE);
    clearPrivateKeyFailures();
}

// A TLS failure may pass (a connection cut mid-handshake), so the file is tried again; one that repeats
// file after file is a certificate that does not verify, which no retry mends: the restore halts.
void RestoreAgent::onTlsFailure(RestoreFile& file, const std::shared_ptr<RestoreModel>& model,
                                const std::string& p) {
    bool halt;
    {
        std::lock_guard<std::mutex> guard(m_tlsLock);
        halt = ++m_tlsFailures >= kTlsFailureLimit;
        if (halt) m_tlsFailures = 0;
    }
    if (!halt) {
        QUARNEL_LOG_INFO(g_log) << "Error restoring file " << p << ": SSL ERROR; requeuing file";
        handleFileCompletion(file, model, REQUEUE);
        return;
    }
    QUARNEL_LOG_ERROR(g_log) << "Error restoring file " << p << ": SSL ERROR " << kTlsFailureLimit
                             << " times in a row (the storage service's certificate or TLS refused); restore halted";
    enterState(model, NETWORK_ERROR);
    handleFileCompletion(file, model, REQUEUE);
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
