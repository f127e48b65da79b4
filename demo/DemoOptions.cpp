#include "demo/DemoOptions.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>

namespace UlvoDemo {

namespace {

void printUsage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s --user EMAIL --destination FOLDER [--password PASSWORD] [--restore ID]\n"
                 "          [--account-service URL] [--storage-service URL] [--module-folder FOLDER]\n"
                 "          [--language NAME]\n"
                 "       %s --settings-only [--account-service URL] [--storage-service URL]\n"
                 "Signs in, expands the restore and runs it headless; the password may come from %s.\n"
                 "A restore left unfinished in the state database is resumed instead.\n"
                 "--settings-only writes the service addresses into the program's settings and ends.\n",
                 program, program, kPasswordVariable);
}

std::optional<int32_t> parseRestoreId(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0 || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace

std::optional<DemoOptions> parseOptions(int argc, char** argv) {
    enum { USER = 1, PASSWORD, DESTINATION, RESTORE, ACCOUNT, STORAGE, MODULES, LANGUAGE, SETTINGS_ONLY, HELP };
    static const option longOptions[] = {
        {"user", required_argument, nullptr, USER},
        {"password", required_argument, nullptr, PASSWORD},
        {"destination", required_argument, nullptr, DESTINATION},
        {"restore", required_argument, nullptr, RESTORE},
        {"account-service", required_argument, nullptr, ACCOUNT},
        {"storage-service", required_argument, nullptr, STORAGE},
        {"module-folder", required_argument, nullptr, MODULES},
        {"language", required_argument, nullptr, LANGUAGE},
        {"settings-only", no_argument, nullptr, SETTINGS_ONLY},
        {"help", no_argument, nullptr, HELP},
        {nullptr, 0, nullptr, 0},
    };
    DemoOptions options;
    for (int option; (option = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        switch (option) {
        case USER: options.user = optarg; break;
        case PASSWORD: options.password = optarg; break;
        case DESTINATION: options.destination = optarg; break;
        case RESTORE:
            options.restoreId = parseRestoreId(optarg);
            if (!options.restoreId) {
                std::fprintf(stderr, "%s: --restore takes a restore id, not \"%s\"\n", argv[0], optarg);
                return std::nullopt;
            }
            break;
        case ACCOUNT: options.accountService = optarg; break;
        case STORAGE: options.storageService = optarg; break;
        case MODULES: options.moduleFolder = optarg; break;
        case LANGUAGE: options.language = optarg; break;
        case SETTINGS_ONLY: options.settingsOnly = true; break;
        default: printUsage(argv[0]); return std::nullopt;
        }
    }
    if (options.settingsOnly) {
        if (optind == argc) return options;
        printUsage(argv[0]);
        return std::nullopt;
    }
    if (options.password.empty())
        if (const char* password = std::getenv(kPasswordVariable)) options.password = password;
    if (optind != argc || options.user.empty() || options.destination.empty() || options.password.empty()) {
        if (options.password.empty() && !options.user.empty())
            std::fprintf(stderr, "%s: no password: give --password or set %s\n", argv[0], kPasswordVariable);
        printUsage(argv[0]);
        return std::nullopt;
    }
    if (options.destination[0] != '/') {
        std::fprintf(stderr, "%s: --destination must be an absolute folder\n", argv[0]);
        return std::nullopt;
    }
    return options;
}

}  // namespace UlvoDemo
