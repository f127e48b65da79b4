#include "kivrel/restore/lib/SupportLog.h"

#include <sstream>

#include "kivrel/restore/lib/FileSystemHelper.h"
#include "kivrel/restore/lib/OxbraeErrors.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/SystemDescription.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/SupportLogWriter.h"
#include "platform/file.h"
#include "platform/file_io.h"
#include "platform/handle.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Ulvo {

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:supportlog");

constexpr int32_t kMostListedFiles = 10000;

std::string creationText(RestoreModel& model) {
    return Quarnel::toUtf8(model.creationDateText(getAppLocale(), true, std::wstring()));
}

std::string localPath(RestoreModel& model, RestoreFile file) {
    if (file.localPath.empty()) file.localPath = model.localPathFor(file, true);
    return Quarnel::toUtf8(file.localPath);
}

void problemLine(std::ostream& out, RestoreModel& model, const RestoreFile& file) {
    out << "\r\n"
        << errorCodeText(file.lastError) << " : " << Quarnel::toUtf8(file.path) << " [" << file.stime
        << "] -> " << localPath(model, file) << " (" << file.size << " bytes)";
}

}  // namespace

std::string SupportLogHelper::durationText(int64_t startTime, int64_t endTime) {
    const int64_t seconds = endTime - startTime;
    const int64_t days = seconds / 86400;
    int64_t hours = (seconds - days * 86400) / 3600;
    if (hours < 0) hours = 0;
    int64_t minutes = (seconds - days * 86400 - hours * 3600) / 60;
    if (minutes < 0) minutes = 0;
    if (days == 0 && hours == 0 && minutes == 0) return " 0 minutes";
    std::string text;
    auto part = [&](int64_t count, const char* unit) {
        if (count > 0) text += " " + std::to_string(count) + " " + unit + (count > 1 ? "s" : "");
    };
    part(days, "day");
    part(hours, "hour");
    part(minutes, "minute");
    return text;
}

std::string SupportLogHelper::fileName(RestoreModel& model) {
    std::string name;
    for (char c : Quarnel::toUtf8(model.getRestoreName()))
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
            c == '-' || c == '_')
            name += c;
    const size_t first = name.find_first_not_of(' ');
    name = first == std::string::npos ? std::string()
                                      : name.substr(first, name.find_last_not_of(' ') - first + 1);
    if (name.empty()) {
        std::string date = creationText(model);
        for (char& c : date)
            if (c == '/' || c == ' ' || c == ':') c = '-';
        for (size_t i = 0; i + 1 < date.size(); ++i)
            if (date[i] == '-' && date[i + 1] == '-') date.erase(i, 1);
        name = date;
    }
    return "Restore" + std::to_string(model.getRestoreId()) + "-" + name + ".log";
}

std::string SupportLogHelper::supportLogText(RestoreModel& model, const std::string& version,
                                             const std::string& platform,
                                             const std::map<std::wstring, ULONGLONG>& fixedDrives) {
    std::ostringstream out;
    out << "Restore: " << uint32_t(model.getRestoreId()) << " " << Quarnel::toUtf8(model.getRestoreName())
        << " " << creationText(model);
    out << "\r\nPlatform: " << platform;
    out << "\r\nMachine ID: " << uint32_t(model.getMachineId());
    out << "\r\nVersion: " << version;
    out << "\r\nAvailable Disk Space:";
    bool firstDrive = true;
    for (const auto& [root, free] : fixedDrives) {
        out << (firstDrive ? " " : ", ") << free << " bytes(" << Quarnel::toUtf8(root) << ")";
        firstDrive = false;
    }
    const uint64_t done = model.getDownloadedBytes(), failed = model.failedBytes();
    out << "\r\nRestored: " << (model.getProcessedCount() - model.getFailedCount()) << " / "
        << model.getTotalFileCount() << " files (" << (done > failed ? done - failed : 0) << " / "
        << model.getTotalSize() << " bytes)";
    const std::vector<uint64_t> rates = model.getRateStatistics();  // min, max, total, count
    out << "\r\nAverage Transfer Rate: ";
    if (rates[3] == 0)
        out << "no available data";
    else
        out << rates[2] / rates[3];
    out << "\r\nRestore Duration:" << durationText(model.getStartTime(), model.getEndTime());

    out << "\r\n\r\nProblems:";
    bool anyProblem = false;
    std::shared_ptr<std::vector<RestoreFile>> files = model.loadAllFiles();
    for (const RestoreFile& file : *files)
        if (file.lastError != OxbraeErrorCode::SUCCESS) {
            problemLine(out, model, file);
            anyProblem = true;
        }
    auto restored = std::make_shared<std::map<uint32_t, RestoreFile>>();
    SearchConstraints constraints(1, kMostListedFiles, std::wstring());
    model.queryRestoredFiles(restored, constraints);
    for (const auto& [key, file] : *restored)
        if (file.lastError == OxbraeErrorCode::FILE_EXISTS) {
            problemLine(out, model, file);
            anyProblem = true;
        }
    if (!anyProblem) out << "\r\n    None";

    out << "\r\n\r\nSuccessful Transfers:";
    bool anySuccess = false;
    for (const auto& [key, file] : *restored)
        if (file.lastError == OxbraeErrorCode::SUCCESS) {
            out << "\r\n"
                << Quarnel::toUtf8(file.path) << " -> " << localPath(model, file) << " (" << file.size
                << " bytes)";
            anySuccess = true;
        }
    if (!anySuccess)
        out << "\r\n    None";
    else if (model.getTotalFileCount() > kMostListedFiles)
        out << "\r\n\r\n    And "
            << uint64_t(int64_t(model.getTotalFileCount()) - int64_t(restored->size()) -
                        int64_t(files->size()))
            << " more files(not shown)";
    return out.str();
}

void SupportLogHelper::writeSupportLog(const std::string& folder, const std::shared_ptr<RestoreModel>& model,
                                       const std::string& version) {
    const std::map<std::wstring, ULONGLONG> drives = FileSystemHelper::getFixedDrives();
    FileSystemHelper::createDirectory(Quarnel::toUtf16(folder));
    const std::string path = folder + "\\" + fileName(*model);
    HANDLE file = CreateFileW(Quarnel::toUtf16(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        QUARNEL_LOG_ERROR(g_log) << "Error creating support log file: " << path;
        return;
    }
    const std::string text = supportLogText(*model, version, describeSystem(), drives);
    DWORD written = 0;
    if (!WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) || written != text.size())
        QUARNEL_LOG_ERROR(g_log) << "Error writing support log file: " << path << " (" << GetLastError() << ")";
    CloseHandle(file);
}

void SupportLogHelper::install() {
    setSupportLogWriter(
        [](const std::string& version, const std::string&, const std::string& folder,
           const std::shared_ptr<RestoreModel>& model) { writeSupportLog(folder, model, version); });
}

}  // namespace Ulvo
